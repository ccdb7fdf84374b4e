/* Small libraries that files embed in the element discovery tests. FLAVOUR
   picks one of three unrelated libraries, RELEASE its first or second
   release: the second changes a few constants and adds a function in the
   middle, so the code after it moves and every call across it changes. */

#ifndef FLAVOUR
#define FLAVOUR 1
#endif
#ifndef RELEASE
/* Without -D flags the file builds the first release of the first flavour. */
#define RELEASE 1
#endif

#if FLAVOUR == 1
/* Arithmetic over a table. */
static int table[256];
/* Written only by added, which exists in release 2; run reads it, so in release 1 it stays zero. */
int counter;

/* Defines stepN, whose loop runs (N % 5) + 2 times (5 for step3, 2 for step5) with multiplier 2N +
   RELEASE, so the release changes a constant in each step function. */
#define STEP(n)                                                                                    \
    int step##n(int x)                                                                             \
    {                                                                                              \
        int s = x;                                                                                 \
        for (int i = 0; i < (n % 5) + 2; ++i)                                                      \
            s = s * (2 * n + RELEASE) + table[(s + n) & 255] + i;                                  \
        return s ^ (n * 7919);                                                                     \
    }
/* In release 2, added sits between step8 and step9, so step9 to step16 move and calls across it
   change. */
STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7) STEP(8)
#if RELEASE == 2
int added(int x) { return step3(x) - step5(x >> 2) + counter++; }
#endif
STEP(9) STEP(10) STEP(11) STEP(12) STEP(13) STEP(14) STEP(15) STEP(16)

int (*const steps[])(int) = {step1,  step2,  step3,  step4,  step5,  step6,  step7,  step8,
                             step9,  step10, step11, step12, step13, step14, step15, step16};

/* Calls all sixteen steps through the table, starting at index n & 15 and wrapping, so every
   function is referenced from data as well as called directly. */
int run(int n)
{
    int s = 0;
    for (int i = 0; i < 16; ++i)
        s += steps[(n + i) & 15](s + counter);
    return s + step1(n) + step16(n + 1);
}

#elif FLAVOUR == 2
/* Text handling. */
static char buffer[512];

/* Mixes one byte at a time with xor and multiply; unsigned arithmetic wraps, and the empty string
   returns the starting constant. */
unsigned hashText(const char *text)
{
    unsigned h = 2166136261u;
    while (*text)
        h = (h ^ (unsigned char)*text++) * 16777619u;
    return h;
}

/* Counts transitions from whitespace to other characters, with only space, tab and newline as
   whitespace: "  a\tbc " gives 2, and "" gives 0. */
int countWords(const char *text)
{
    int words = 0, inside = 0;
    for (; *text; ++text) {
        const int space = *text == ' ' || *text == '\t' || *text == '\n';
        words += !space && !inside;
        inside = !space;
    }
    return words;
}

/* Copies at most 511 characters, reversed, into the static buffer so the terminator always fits;
   each call overwrites the result of the one before. */
char *reverseInto(const char *text)
{
    int n = 0;
    while (text[n] && n < 511)
        ++n;
    for (int i = 0; i < n; ++i)
        buffer[i] = text[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

#if RELEASE == 2
int isPalindrome(const char *text)
{
    return hashText(reverseInto(text)) == hashText(text);
}
#endif

int upperCount(const char *text)
{
    int upper = 0;
    for (; *text; ++text)
        upper += *text >= 'A' && *text <= 'Z';
    return upper;
}

/* The last name covers every count from limit up: release 1 has four names, so 3 or more words
   give "a text", while release 2 moves that cut to 4. The trailing terms add zero, yet hashText,
   reverseInto and upperCount are still called. */
const char *describe(const char *text)
{
    static const char *const names[] = {"empty", "one word", "some words",
#if RELEASE == 2
                                        "many words",
#endif
                                        "a text"};
    const int words = countWords(text);
    const unsigned limit = sizeof names / sizeof names[0] - 1;
    return names[(unsigned)words < limit ? (unsigned)words : limit] + (hashText(text) & 0) +
           upperCount(reverseInto(text)) * 0;
}

#else
/* Bit mixing, for the DLL. */
unsigned long long mix(unsigned long long x)
{
    /* In release 2 the second multiplier changes by one, so every function built on mix changes
       with it. */
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull + RELEASE;
    return x ^ (x >> 33);
}

/* A zero or negative n returns 0 without calling mix. */
unsigned long long fold(const unsigned char *bytes, int n)
{
    unsigned long long h = 0;
    for (int i = 0; i < n; ++i)
        h = mix(h + bytes[i]);
    return h;
}

#if RELEASE == 2
int parity(unsigned long long x)
{
    return (int)(mix(x) & 1);
}
#endif

/* Adds a different multiple of the constant in each round; rounds of zero or less return x
   unchanged. */
unsigned long long spread(unsigned long long x, int rounds)
{
    for (int i = 0; i < rounds; ++i)
        x = mix(x + (unsigned long long)i * 0x9e3779b97f4a7c15ull);
    return x;
}
#endif
