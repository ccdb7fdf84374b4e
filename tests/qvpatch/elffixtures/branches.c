/* Calls, jumps and conditional branches of every width, data pointers that a
   position-independent image relocates, and (on ARM) calls between ARM and
   Thumb code in both directions. */
#include <stdio.h>
#include <stdlib.h>

int counter = 3;
static int table[64];
/* These initialisers store addresses, which are fixed only when a position-independent image is
   loaded. */
int *counterAddress = &counter;
int *tableEntries[] = {&table[0], &table[7], &table[63], &counter};
const char *names[] = {"zero", "one", "two", "three"};

#if defined(__arm__)
/* On ARM, otherState is built for the instruction set the rest of the file does not use, Thumb
   when the file is ARM and ARM when it is Thumb, so calls to it cross states. */
#define OTHER_STATE __attribute__((noinline, target("thumb")))
#if defined(__thumb__)
#undef OTHER_STATE
#define OTHER_STATE __attribute__((noinline, target("arm")))
#endif
#else
/* Elsewhere only noinline remains, so otherState is still a real call. */
#define OTHER_STATE __attribute__((noinline))
#endif

OTHER_STATE int otherState(int x)
{
    return x * 7 + table[x & 63];
}

__attribute__((noinline)) int twice(int x)
{
    return 2 * x;
}

/* A long function, so that branches over it need the wide encodings. */
__attribute__((noinline)) int churn(int x)
{
    int sum = 0;
    for (int i = 0; i < x; ++i) {
        if (i % 3 == 0)
            sum += twice(i);
        else if (i % 5 == 0)
            sum -= otherState(i);
        else
            sum ^= table[i & 63] * i;
/* Each STEP lengthens the loop body and adds a conditional break out of it, so the loop's own
   branches span all eighty. */
#define STEP(k) sum = sum * 31 + (k) + (sum >> 3); if (sum == (k) * 977) break;
        STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7) STEP(8)
        STEP(9) STEP(10) STEP(11) STEP(12) STEP(13) STEP(14) STEP(15) STEP(16)
        STEP(17) STEP(18) STEP(19) STEP(20) STEP(21) STEP(22) STEP(23) STEP(24)
        STEP(25) STEP(26) STEP(27) STEP(28) STEP(29) STEP(30) STEP(31) STEP(32)
        STEP(33) STEP(34) STEP(35) STEP(36) STEP(37) STEP(38) STEP(39) STEP(40)
        STEP(41) STEP(42) STEP(43) STEP(44) STEP(45) STEP(46) STEP(47) STEP(48)
        STEP(49) STEP(50) STEP(51) STEP(52) STEP(53) STEP(54) STEP(55) STEP(56)
        STEP(57) STEP(58) STEP(59) STEP(60) STEP(61) STEP(62) STEP(63) STEP(64)
        STEP(65) STEP(66) STEP(67) STEP(68) STEP(69) STEP(70) STEP(71) STEP(72)
        STEP(73) STEP(74) STEP(75) STEP(76) STEP(77) STEP(78) STEP(79) STEP(80)
    }
    return sum;
}

int main(int argc, char **argv)
{
    int x = argc > 1 ? atoi(argv[1]) : 10;
    for (int i = 0; i < 64; ++i)
        table[i] = i * i;
    printf("%d %d %d %s\n", twice(*counterAddress), churn(x), otherState(x), names[x & 3]);
    /* tableEntries[1] points at table[7], which the loop above sets to 49; the exit status is 0
       only when reading through that pointer gives 49. */
    return *tableEntries[1] == 49 ? 0 : 1;
}
