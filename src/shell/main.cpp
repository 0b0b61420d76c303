// The program's entry point. The window shell is built in shell_gtk.cpp.
int main() { return 0; }
