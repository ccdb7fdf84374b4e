/* A small Windows program or DLL for the PE disassembler tests: calls,
   conditional jumps and tables of pointers (absolute addresses that the
   linker lists in the base relocation table). */
typedef int (*Op)(int);

static int twice(int x) { return x * 2; }
static int square(int x) { return x * x; }
static int negate(int x) { return -x; }

static Op table[] = {twice, square, negate, twice};
static const char *names[] = {"twice", "square", "negate", "twice again"};
int counter;

__attribute__((noinline)) int apply(int which, int x)
{
    if (which < 0 || which > 3)
        return names[0][0];
    counter += names[which][1];
    return table[which](x);
}

#ifdef FIXTURE_DLL
__declspec(dllexport) int fixtureEntry(int x)
#else
int main(void)
#endif
{
#ifdef FIXTURE_DLL
    int total = x;
#else
    int total = 1;
#endif
    for (int i = 0; i < 16; ++i)
        total += apply(i & 3, total);
    return total & 0x7F;
}
