// Every command of the tool with its texts: the usage line, the one-line
// summary of the overview and the whole "COMMAND --help". This is the one
// place the tool describes itself; the README links here.

#include "commands.h"

namespace {

// Text printed for `pack --help` after the usage line made from the synopsis in kCommands, so it
// opens with the description. As a raw string it keeps its quotes, backslashes and indentation
// exactly as typed, and because `)"` sits on its own line the text ends in a newline. No help text
// may contain the two characters `)"`, which would end the literal early. 4294967295 is 2^32 − 1.
// The build help states the same package limit, so the two must change together. Exit statuses 0,
// 1 and 2 are ExitSuccess, ExitFailure and ExitUsage.
const char packHelp[] = R"(Compresses IN into a "._lzma2_" package, the packed form in which `build`
publishes files and the updater unpacks them (LZMA2 blocks with the sizes the
decoder checks). When IN starts with an executable the engine can
disassemble (ELF, PE or Mach-O for x86, x86-64 or ARM), the package stores its
encoded program and a small diff to the file's exact bytes, if that is
smaller than compressing the file as it is.

Arguments:
  IN      any file (an empty one too) of at most 4 GiB (4294967295 bytes),
          the most a package holds; a larger one is refused before any work
  OUT     the package to write

Options:
  --plain  never disassemble: compress the file as it is

Output: OUT, written beside it and renamed into place; an existing OUT is
replaced only when the package is complete and decodes back to IN. Shows a
percentage on standard error while it works, when that is a terminal.

Exit status: 0 written; 1 IN unreadable or OUT not writable; 2 usage error.
)";

// Help for `patch`. Its five options must be the same set as the synopsis in kCommands, which
// lists them in another order. 2147483647 is 2^31 − 1, the per-file patch limit that the build
// help's limits repeat. For the meaning of 0, 1 and 2, `--method` refers the reader to `diff
// --help`, so a change to the diff methods has to update diffHelp as well. The `--format` text
// names docs/qvpatch.md, which therefore has to describe format 2.
const char patchHelp[] = R"(Writes the ensemble patch that turns OLD into NEW, the form in which the
updater downloads a changed file when a release lists a patch for the
installed version. Executables in OLD and NEW (ELF, PE or Mach-O for x86,
x86-64 or ARM), at the start of the file or inside it (an uncompressed
archive, a bundle of libraries), are paired by kind and content,
disassembled and their references renumbered to match, so that unchanged
code costs almost nothing; everything else goes through a plain binary
diff. The patch is applied to OLD before the command reports success, so a
written patch always works.

Arguments:
  OLD     the installed version of the file
  NEW     the version to make (OLD and NEW at most 2 GiB, 2147483647 bytes,
          each: a larger one is refused before any work)
  OUT     the patch to write

Options:
  --stats         print the size of each part of the patch and its elements
  --no-embedded   look for executables only at the start of OLD and NEW
  --no-align      number the new executable's labels in address order
                  instead of matching them to OLD's (for comparisons)
  --method 0|1|2  store every diff inside the patch in this form (see `diff
                  --help`) instead of the smallest of them
  --format 1|2    the patch format (default 1, which every updater applies);
                  2 also turns the 8-byte pointers of x86-64 ELF files and
                  their relocation table, and the .eh_frame and
                  .eh_frame_hdr address fields of x86 and x86-64 ELF files,
                  into references, and only updaters that know it apply it
                  (docs/qvpatch.md); the first format's patch is written
                  instead when it is not larger

Output: OUT, written beside it and renamed into place. The same inputs give
the same bytes.

Exit status: 0 written; 1 an input unreadable, no working patch could be
made, or OUT not writable; 2 usage error.
)";

// Help for `apply-patch`, which has no Options section because its synopsis takes none. The
// "status 8" here is the engine's own status, named in the message, while the process itself exits
// with 1 as the last paragraph says. A reader who sees 8 in the output should not take it for an
// exit code.
const char applyPatchHelp[] =
    R"(Applies the ensemble patch PATCH to OLD exactly as the updater does and
writes the result to OUT. A patch made for another version of OLD is
rejected (status 8) and nothing is written.

Arguments:
  OLD     the file the patch was made from
  PATCH   an ensemble patch (from `patch` or a release folder)
  OUT     the file to write

Output: OUT, written only once the whole patch has applied and the result
matches the checksum the patch carries.

Exit status: 0 written; 1 the patch does not apply (the engine's status is
named) or OUT not writable; 2 usage error.
)";

// Help for `disasm`. As in the synopsis, `--encoded` carries a value (OUT) while `--list` carries
// none. An OptionDefinition for it would therefore set takesValue for the first option and clear
// it for the second. Only `--encoded` writes a file, which is why the Output and exit-1 lines
// mention OUT only in that case.
const char disasmHelp[] =
    R"(Shows the executable the engine finds at the start of FILE, as packages and
patches see it: its kind, the length its headers describe, the number of
instructions of each kind, its labels and references.

Arguments:
  FILE    any file; one that is no executable the engine understands is
          reported as such

Options:
  --encoded OUT  write the element's encoded program, after label trimming,
                 as a serialized stream set: exactly the bytes an ensemble
                 patch's element correction applies to
  --list         print every instruction, one a line

Output: the summary on standard output; OUT as above, written beside it and
renamed into place.

Exit status: 0 shown; 1 FILE unreadable, not an executable the engine
understands, its disassembly failed, or OUT not writable; 2 usage error.
)";

// Help for `unpack`, the inverse of `pack`. PKG is the argument name in both this text and the
// synopsis "PKG OUT". Unlike most of the other texts, its Output line promises replacement only
// after the whole content has decoded, not writing beside the file and renaming. Exit status 1
// covers both a rejected package and an output that cannot be written.
const char unpackHelp[] = R"(Decodes the package PKG into OUT with the updater's own decoder and
checks: what this accepts, the updater installs; what it rejects, the updater
rejects, and the decoder's reason is shown on standard error.

Arguments:
  PKG     a "._lzma2_" package (from `pack` or a release folder)
  OUT     the file to write

Output: OUT, replaced only once the whole content has decoded.

Exit status: 0 decoded; 1 PKG rejected or OUT not writable; 2 usage error.
)";

// Help for `diff`. The default method 1 is stated three times: here, in the summary in kCommands
// ("method 1 unless given") and indirectly through patchHelp, which points here for the values. A
// change to the default must touch all three. `--header` pairs with `apply-diff --header`: a diff
// written with it is read only with it.
const char diffHelp[] = R"(Writes the QVDIFF10 binary diff that turns OLD into NEW, the diff the
updater's patches carry. Matching is approximate, so small changes inside
machine code cost only a few bytes.

Arguments:
  OLD     the earlier version of the file
  NEW     the later version (both below 2 GiB)
  OUT     the diff to write

Options:
  --method 0|1|2  how the diff's blocks are stored: 0 as they are, 1 in three
                  LZMA2 blocks (the default), 2 in one LZMA2 block
  --header        begin with the magic "QVDIFF10" and a checksum, the form
                  that `apply-diff --header` reads

Output: OUT, written beside it and renamed into place. Shows a percentage on
standard error while matching, when that is a terminal.

Exit status: 0 written; 1 an input unreadable or OUT not writable; 2 usage
error.
)";

// Help for `apply-diff`. `--header` has to match how the diff was made. With this option, a diff
// from plain `diff` begins without the magic, and a headed diff given without the option starts
// with "QVDIFF10" where the body is expected. The text gives no separate exit status for such a
// mismatch; it falls under "does not apply".
const char applyDiffHelp[] =
    R"(Applies the QVDIFF10 diff DIFF to OLD exactly as the updater does and writes
the result, to check a diff before it is published.

Arguments:
  OLD     the file the diff was made from
  DIFF    a diff from `diff`
  OUT     the rebuilt file to write

Options:
  --header  DIFF begins with the magic and checksum (`diff --header`)

Output: OUT, replaced only when the diff applied whole.

Exit status: 0 applied; 1 the diff does not apply to OLD, an input is
unreadable or OUT is not writable; 2 usage error.
)";

// Help for `keygen`. It names the cmake variables QVX_MODERN_PUBLIC_KEY,
// QVX_MODERN_NEXT_PUBLIC_KEY and QVX_PUBLIC_KEY, so renaming one in the build configuration must
// be mirrored here. The text promises file modes 0600 for the private half and 0644 for the public
// half. The default is Ed25519 and `--legacy` is the only option, matching the synopsis and the
// one-line summary in kCommands.
const char keygenHelp[] =
    R"(Makes a new release-signing key pair. By default a modern key: Ed25519, the
private half in DER PKCS #8 form, the public half a DER SubjectPublicKeyInfo
(both read by `openssl pkey -inform DER`). An updater built with
`cmake -DQVX_MODERN_PUBLIC_KEY=PUBLIC_OUT` requires the modern signature
FILE.ed25519 beside every product ini and accepts only releases signed with
the private half (or with its next key, QVX_MODERN_NEXT_PUBLIC_KEY, during a
key rollover). With --legacy: the legacy key, 1024-bit RSA, public exponent
65537, both halves in DER PKCS #1 form, whose public half an updater embeds
with `cmake -DQVX_PUBLIC_KEY=PUBLIC_OUT`; releases carry its signature
FILE.sig for updaters built without a modern key. Keep private halves to
yourself.

Arguments:
  PRIVATE_OUT  the private key to write (mode 0600)
  PUBLIC_OUT   the public key to write (mode 0644)

Options:
  --legacy     make the legacy RSA-1024 key instead

Output: the two files, each written beside its name and renamed into place.

Exit status: 0 written; 1 a file not writable; 2 usage error.
)";

// Help for `sign`. It has no options: the output name, FILE.ed25519 or FILE.sig, follows from the
// kind of key read from PRIVATE, not from any flag. Both halves of that choice are also described
// in keygenHelp and verifyHelp, and the three texts must agree on the file suffixes.
const char signHelp[] =
    R"(Signs FILE as the updater checks product ini files. With a modern key
(Ed25519): FILE.ed25519, the 64-byte Ed25519 signature of the file's bytes
(`openssl pkeyutl -verify -rawin` checks it). With a legacy key (RSA):
FILE.sig, RSASSA-PSS with SHA-1 and an 8-byte salt. (`build` signs the
product ini itself; this is for files made another way.)

Arguments:
  PRIVATE  a private key from `keygen`, either kind
  FILE     the file to sign

Output: FILE.ed25519 or FILE.sig, written beside it and renamed into place.

Exit status: 0 signed; 1 the key is not a private release-signing key, FILE
is unreadable or the signature not writable; 2 usage error.
)";

// Help for `verify`, the only command whose text has no Output section, because it writes nothing
// and reports only through its exit status. The summary in kCommands repeats "exit 0 pass, 1 not",
// and scripts reading the status rely on both places staying the same.
const char verifyHelp[] = R"(Checks the signature of FILE with the public key, by the updater's own
signature check, so that a release can be checked before it is published: a
modern public key checks FILE.ed25519, a legacy one FILE.sig.

Arguments:
  PUBLIC  a public key from `keygen` (one the updater is built with)
  FILE    the signed file

Exit status: 0 the signature is good; 1 it is not, or a file is unreadable or
the key is not a release-signing key; 2 usage error.
)";

// Help for `build`, in the order Arguments, Options, release-description grammar, Limits, Example,
// Modes, Output, Exit status. Its options are the same set as the long synopsis in kCommands;
// there `--shard` and `--merge` appear as alternatives joined by "|". Because the string is raw,
// the `"\"` in the VALUE rule prints as a quoted backslash; in an ordinary literal it would be an
// escape. The limits 4294967295 and 2147483647 restate those of pack and patch. The example block
// is indented four spaces so that it stands apart from the grammar lines.
const char buildHelp[] =
    R"(Publishes the files of TREE as release N of one product: writes the release
folder CHANNEL/N/ with every file in it (packed, as gzip or as it is), the
product ini that lists them with their SHA-512 digests and sizes, the packed
product ini and its signature. The updater of a client installation reads
qvx_client_linux_amd64.ini, the updater's own step reads
update_linux_amd64.ini; both products of one version share the folder.

Arguments:
  TREE     the files of the release, as installed (regular files and
           directories only; names of letters, digits and ._+-@~)
  CHANNEL  the channel folder, served at the updater's channel URL
           (by default http://127.0.0.1:18765/updater-images/client/)

Options:
  --key PRIVATE       a private key from `keygen` that signs the product ini
                      (repeatable): one legacy RSA key writes INI.sig, which
                      every updater checks; each modern Ed25519 key adds its
                      signature to INI.ed25519, which an updater built with
                      modern keys requires. Publish with both kinds, so that
                      updaters of either kind take the release; during a
                      key rollover give the current and the next modern key.
  --expires TIME      the product ini expires at TIME, a UTC time
                      YYYY-MM-DDTHH:MM:SSZ or a date YYYY-MM-DD (its
                      midnight): an updater refuses it afterwards, so that a
                      server that keeps serving an old state is noticed.
                      Build the release again before then.
  --product client|updater
                      which product: the client installation, or the
                      updater's own files (step one updates these)
  --version N         the release number, a positive decimal number
  --input DESC        the release description below (without it: every file
                      packed, no deletions, no install commands)
  --previous OLDTREE  the files of an earlier release, as installed
                      (repeatable). A packed or gzip file of TREE that
                      differs from the same path in OLDTREE is also
                      published as an ensemble patch from that earlier
                      version, when the patch is smaller than the package,
                      and listed with the earlier file's SHA-512, so that an
                      installation of that release downloads only the patch.
                      Plain files are always published whole. What an
                      OLDTREE holds and TREE does not (files, folders) gets
                      a delete line (a folder with its content, kind 2), so
                      that installations of any earlier release end equal
                      to TREE; the lines are printed.
  --keep-removed      write no delete lines for what the earlier trees hold
                      and TREE does not: installations keep those files
  --replace           build over a release of this product and version that
                      is already in CHANNEL (refused without it)
  --cache DIR         keep every package and patch made in DIR, by the
                      SHA-512 of what it was made from (and the tool's format
                      settings), and take them from there when a later build
                      needs them again: a release that changes a few files
                      packs only those. The release is the same byte for byte
                      with or without DIR; DIR may be shared by builds.
  --shard K/N         make part K of N of the release (for N machines or jobs):
                      the files of shard K (the tree split by size, the same
                      on every machine) in CHANNEL/N/, and their lines in a
                      part file there; no product ini
  --merge N           after the N parts are copied into one CHANNEL/N/, make
                      the signed product ini from them (same arguments as the
                      shards otherwise); the release is the one a build
                      without shards makes (the signature's salt aside)
  --jobs N            files packed at once (default: one per processor).
                      The release is the same byte for byte whatever N is;
                      memory grows with N (a 100 MB file takes about 1 GB
                      while it is packed).

The release description: one instruction per line, words separated by
blanks; empty lines and lines starting with "#" are ignored.
  section NAME        the product ini section of the files and the sub-folder
                      of CHANNEL/N/ they go in (default: client or updater)
  plain PATTERN       files whose path matches the shell pattern are published
                      as they are ("*" matches "/" too)
  gzip PATTERN        matching files are published gzip-compressed, as
                      PATH.gz
  package PATTERN     matching files are packed, as PATH._lzma2_ (the
                      default; naming it makes a file too large for a
                      package fail the build instead of going to gzip)
  delete PATH KIND    the update deletes PATH from the installation; KIND 2
                      deletes a directory with its content, 0 a file or an
                      empty directory
  preinstall PROGRAM VALUE
  postinstall PROGRAM VALUE
                      run PROGRAM (a file of the release, relative path) from
                      the updater's temporary directory before or after the
                      files are installed. VALUE is OSLIST[,ARGS[,optional]]:
                      OSLIST names linux64 (names joined by "::"), ARGS are
                      the arguments joined by "::" (each gets "--" in front;
                      __QVX_DIR__ stands for the installation directory), and
                      "optional" lets the update go on when PROGRAM fails.
                      PROGRAM exits 0 on success, 1 on failure, 1010 when the
                      computer must restart. VALUE has no ";", """, "\" or
                      "%".
The first plain, gzip or package pattern a file matches decides its form; a
file that matches none is packed as PATH._lzma2_.

Limits, checked for every file before anything is packed:
  package  at most 4 GiB (4294967295 bytes) of content. A larger file that
           no pattern names is published as gzip instead, with a note on
           standard error; one that a package pattern names fails the build.
  patch    an ensemble patch takes old and new files of at most 2 GiB
           (2147483647 bytes) each. A larger file of a client release gets
           windowed patches instead (64 MiB windows, each copied or diffed
           from the earlier version's bytes around it; memory for one
           window), with a note; one of the updater's own release gets none,
           since the installed updater that reads that product ini may not
           know the windowed form.
  gzip, plain  no limit.
Every published file is read back before the release is signed: each package
is decoded, each gzip file decompressed and each patch applied, as the updater
does, and compared with its file; a difference fails the build.

Example description:
    # The texts and the install program as they are, the word list as gzip,
    # everything else packed.
    plain data/*.txt
    plain postinstall.sh
    gzip share/dictionary.txt
    delete data/old_notes.txt 0
    postinstall postinstall.sh linux64,installdir=__QVX_DIR__

Modes: the updater installs a file executable (0755 less its umask) when it
is executable for its owner in TREE, and without execute permissions
otherwise; the product ini states which files are executable in comment lines
that older updaters skip. A tree file with another mode than 0644 or 0755 is
warned about, and so, for the updater product, is a file that an installed
updater (which may decide by name alone) would give another mode.

Output: CHANNEL/N/SECTION/ with the files, CHANNEL/N/INI, INI._lzma2_,
INI.sig and INI.ed25519 (INI is the product ini name above; each signature
file only with a key of its kind), and on standard output a line per deleted
path found with --previous and one line naming the product ini and the
number of files. Every file is written beside
its name and renamed into place, the product ini last: an interrupted build
leaves no product ini, and the updater never takes the folder for a release.

Exit status: 0 written; 1 TREE, DESC or the key rejected, a file above the
limit of the form its pattern names, a published file that does not read back
as its file, or an output not writable; 2 usage error.
)";

// Help for `republish`. `--key` is described by referring to `build`, so the two texts must agree
// on how keys and signatures work. The last sentence of the description points to `versions`,
// which has to be run afterwards for updaters to see TO. The synopsis marks `--key` as required
// with further repeats.
const char republishHelp[] =
    R"(Publishes release FROM again as release TO, the way to take back a bad
release: updaters never go back to an older version on their own (the user
must start them with --allow-downgrade), so the good content goes out under a
newer version instead. Every file of CHANNEL/FROM/ is copied to CHANNEL/TO/;
each product ini there gets TO in its release line and is packed and signed
again. Patches from earlier releases stay valid. Name TO on the version server
afterwards (`versions`).

Arguments:
  CHANNEL  the channel folder
  FROM     the good release to publish again
  TO       the new release number, newer than FROM and not yet published

Options:
  --key PRIVATE  a signing key, as for `build` (repeatable: the legacy and the
                 modern key)

Output: CHANNEL/TO/, the files first and the product ini files last.

Exit status: 0 written; 1 FROM missing or without a product ini, TO exists, a
key rejected or an output not writable; 2 usage error.
)";

// Help for `versions`. Since STRING may contain ":" while NAME is one of three words and NUMBER is
// decimal, an argument such as "stable:12:3.2:rc" gives NAME stable, NUMBER 12 and STRING
// "3.2:rc". A malformed channel is a usage error (2), not a failure (1). The two default URLs here
// and in buildHelp are the only addresses the tool's texts show.
const char versionsHelp[] =
    R"(Writes the version server's answer: the updater asks the version query URL
(by default http://127.0.0.1:18765/qvx-client-2) for the latest release of
each channel and reads this file's bytes, a serialized Versions message.

Arguments:
  OUT     the file to serve at the version query URL

Options:
  --channel NAME:NUMBER:STRING
               one channel (repeat for each, in the order given): NAME is
               stable, beta or alpha (the updater's channels), NUMBER the
               release number of `build --version`, STRING the version shown
               in the window, e.g. "3.2.0" (it may contain ":")
  --license N  the licence agreement number of the message (default 0)
  --releases CHANNEL
               the channel folder of `build`: every release named must be
               there for both products (client and updater, product ini,
               packed and signed), or nothing is written

Output: OUT, written beside it and renamed into place.

Exit status: 0 written; 1 OUT not writable, or a release named is missing
from --releases; 2 usage error (a malformed channel included).
)";

// Help for `show`. The quoted words "MISSING", "WRONG", "MALFORMED" and "DOES NOT VERIFY" are the
// markers this text promises on standard output. Exit 0 requires both a complete folder and, when
// keys are given, a signature from every key. A modern signature made with none of the keys given
// is only reported and does not change the status.
const char showHelp[] =
    R"(Lists a release folder as build wrote it and checks it as the updater will
find it: for each product ini in the folder (client and updater), the release
line (flavour and version), whether it states modes, every file with its
size, the form it is published in and its patches, the deletions and the
install commands. Every file the product ini names must be in the folder
with the size and SHA-512 it states. With --key, every signature beside a
product ini is checked against every key given, as the updater checks it,
one line each: the legacy INI.sig against each legacy (RSA) key, and each
signature in INI.ed25519 against each modern (Ed25519) key. Every key given
must have made a signature of its kind there; a modern signature made with
none of the keys given (another key of a rollover) is only reported.

Arguments:
  RELEASEDIR   a release folder, CHANNEL/N of `build`

Options:
  --key PUBLIC a public key (DER) the updater is built with, legacy or
               modern; repeat it for each; without it no signature is
               checked

Output: the listing on standard output; "MISSING" or "WRONG" for a named file
that is not there or not as stated; "MISSING", "MALFORMED" or "DOES NOT
VERIFY" for a signature.

Exit status: 0 the folder is a complete release (and every key given made a
signature there); 1 a file is missing or wrong, a signature file is missing
or malformed, a key given made none of the signatures, a key is unreadable,
or RELEASEDIR holds no product ini; 2 usage error.
)";

// The whole command table, in the order of the overview, with each entry in Command's field order:
// name, synopsis, summary, help, run. The help arrays have static storage and decay to pointers,
// so the pointers stay valid for the whole run. Adjacent string literals join into one summary.
// All fourteen names are distinct. A new command needs its run function declared in commands.h, a
// help array above and an entry here.
const std::vector<Command> kCommands = {
    {"pack", "IN OUT [--plain]",
     "compress IN into the package OUT; an executable is stored disassembled when that is "
     "smaller, unless --plain",
     packHelp, runPack},
    {"unpack", "PKG OUT", "decode the package PKG into OUT, as the updater does", unpackHelp,
     runUnpack},
    {"diff", "OLD NEW OUT [--method 0|1|2] [--header]",
     "write the QVDIFF10 diff from OLD to NEW into OUT (method 1 unless given)", diffHelp, runDiff},
    {"apply-diff", "OLD DIFF OUT [--header]",
     "apply the QVDIFF10 diff DIFF to OLD, as the updater does, writing OUT", applyDiffHelp,
     runApplyDiff},
    {"patch", "OLD NEW OUT [--stats] [--no-align] [--no-embedded] [--method 0|1|2] [--format 1|2]",
     "write the ensemble patch from OLD to NEW into OUT, checked by applying it", patchHelp,
     runPatch},
    {"apply-patch", "OLD PATCH OUT",
     "apply the ensemble patch PATCH to OLD, as the updater does, writing OUT", applyPatchHelp,
     runApplyPatch},
    {"disasm", "FILE [--encoded OUT] [--list]",
     "show the executable the engine finds at the start of FILE: kind, length, instructions, "
     "labels",
     disasmHelp, runDisasm},
    {"keygen", "PRIVATE_OUT PUBLIC_OUT [--legacy]",
     "make an Ed25519 release-signing key pair (--legacy: RSA-1024)", keygenHelp, runKeygen},
    {"sign", "PRIVATE FILE", "write FILE.ed25519 or FILE.sig, the release signature of FILE",
     signHelp, runSign},
    {"verify", "PUBLIC FILE",
     "check the signature of FILE exactly as the updater does (exit 0 pass, 1 not)", verifyHelp,
     runVerify},
    {"build",
     "TREE CHANNEL --key PRIVATE [--key ...] --product client|updater --version N "
     "[--input DESC] [--previous OLDTREE ...] [--keep-removed] [--replace] [--cache DIR] "
     "[--shard K/N | --merge N] [--jobs N] [--expires TIME]",
     "write the release folder CHANNEL/N of the files in TREE, with its signed product ini",
     buildHelp, runBuild},
    {"show", "RELEASEDIR [--key PUBLIC] [--key ...]",
     "list a release folder and check its files and signature as the updater will", showHelp,
     runShow},
    {"republish", "CHANNEL FROM TO --key PRIVATE [--key ...]",
     "publish release FROM again as the newer release TO (taking back a bad release)",
     republishHelp, runRepublish},
    {"versions",
     "OUT --channel NAME:NUMBER:STRING [--channel ...] [--license N] [--releases CHANNEL]",
     "write the version server's answer, channels in the order given", versionsHelp, runVersions},
};

} // namespace

// Gives other files read-only access to the table, which the unnamed namespace hides from them. It
// returns a reference, so no vector is copied. kCommands is built during this file's dynamic
// initialization, so code running from main onward sees all fourteen entries.
const std::vector<Command> &allCommands()
{
    // Because kCommands has static storage duration, the reference stays valid until static
    // objects are destroyed at program exit.
    return kCommands;
}
