// The program's entry point. The window shell is built in shell_gtk.cpp.
#include "shell/run.h"

int main()
{
    tolvaren::shell::app_main();
}
