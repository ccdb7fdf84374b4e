/* A small program with a call, a global pointer (a relocation in a
   position-independent image) and an exported function (for DLLs). */
#include <stdio.h>

int counter = 3;
int *counterAddress = &counter;

#ifdef _WIN32
__declspec(dllexport)
#endif
int twice(int x)
{
    return 2 * x;
}

int main(void)
{
    printf("%d\n", twice(*counterAddress));
    return 0;
}
