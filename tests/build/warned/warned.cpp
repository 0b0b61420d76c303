// -Wall reports the unused variable; nothing else here is wrong.
int warned()
{
    int unused = 0;
    return 1;
}
