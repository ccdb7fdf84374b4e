/* A shared object without start files: its only R_*_RELATIVE relocations are
   the pointers below, so its REL table starts with exactly the absolute
   references the disassembler keeps. */
static int values[16];
static int other = 5;
int *pointers[] = {&values[0], &values[3], &values[15], &other};
static int (*callbacks[2])(int);

static int plusOne(int x)
{
    return x + 1;
}

int pick(int i)
{
    callbacks[0] = plusOne;
    return *pointers[i & 3] + callbacks[0](i);
}
