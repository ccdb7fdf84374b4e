// Every command of the tool with its texts: the usage line, the one-line
// summary of the overview and the whole "COMMAND --help". This is the one
// place the tool describes itself; the README links here.

#include "commands.h"

namespace {

const char packHelp[] = R"(Compresses IN into a "._lzma2_" package, the packed form in which `build`
publishes files and the updater unpacks them (LZMA2 blocks with the sizes the
decoder checks). When IN starts with an executable the engine can
disassemble (ELF, PE or Mach-O for x86, x86-64 or ARM), the package stores its
encoded program and a small diff to the file's exact bytes, if that is
smaller than compressing the file as it is.

Arguments:
  IN      any file (an empty one too)
  OUT     the package to write

Options:
  --plain  never disassemble: compress the file as it is

Output: OUT, written beside it and renamed into place; an existing OUT is
replaced only when the package is complete and decodes back to IN. Shows a
percentage on standard error while it works, when that is a terminal.

Exit status: 0 written; 1 IN unreadable or OUT not writable; 2 usage error.
)";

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
  NEW     the version to make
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
                  their relocation table into references, and only updaters
                  that know it apply it (docs/qvpatch.md); the first format's
                  patch is written instead when it is not larger

Output: OUT, written beside it and renamed into place. The same inputs give
the same bytes.

Exit status: 0 written; 1 an input unreadable, no working patch could be
made, or OUT not writable; 2 usage error.
)";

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

const char unpackHelp[] = R"(Decodes the package PKG into OUT with the updater's own decoder and
checks: what this accepts, the updater installs; what it rejects, the updater
rejects, and the decoder's reason is shown on standard error.

Arguments:
  PKG     a "._lzma2_" package (from `pack` or a release folder)
  OUT     the file to write

Output: OUT, replaced only once the whole content has decoded.

Exit status: 0 decoded; 1 PKG rejected or OUT not writable; 2 usage error.
)";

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

const char keygenHelp[] =
    R"(Makes a new release-signing key pair: 1024-bit RSA, public exponent 65537,
both halves in DER PKCS #1 form. The private half signs releases (`build
--key`, `sign`); the public half is built into the updater with
`cmake -DQVX_PUBLIC_KEY=PUBLIC_OUT`, and the updater then accepts only
releases signed with its private half. Keep the private half to yourself.

Arguments:
  PRIVATE_OUT  the private key to write (mode 0600)
  PUBLIC_OUT   the public key to write (mode 0644)

Output: the two files, each written beside its name and renamed into place.

Exit status: 0 written; 1 a file not writable; 2 usage error.
)";

const char signHelp[] =
    R"(Signs FILE as the updater checks product ini files: RSASSA-PSS with SHA-1 and
an 8-byte salt over the file's bytes. (`build` signs the product ini itself;
this is for files made another way.)

Arguments:
  PRIVATE  a private key from `keygen`
  FILE     the file to sign

Output: FILE.sig, written beside it and renamed into place.

Exit status: 0 signed; 1 the key is not a private RSA key, FILE is unreadable
or FILE.sig not writable; 2 usage error.
)";

const char verifyHelp[] = R"(Checks FILE.sig against FILE with the public key, by the updater's own
signature check, so that a release can be checked before it is published.

Arguments:
  PUBLIC  a public key from `keygen` (the one the updater is built with)
  FILE    the signed file; its signature is FILE.sig

Exit status: 0 the signature is good; 1 it is not, or a file is unreadable or
the key is not an RSA key; 2 usage error.
)";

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
  --key PRIVATE       the private key from `keygen` that signs the product ini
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
                      Plain files are always published whole.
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
The first plain or gzip pattern a file matches decides its form; a file that
matches none is packed as PATH._lzma2_.

Example description:
    # The texts and the install program as they are, the word list as gzip,
    # everything else packed.
    plain data/*.txt
    plain postinstall.sh
    gzip share/dictionary.txt
    delete data/old_notes.txt 0
    postinstall postinstall.sh linux64,installdir=__QVX_DIR__

Output: CHANNEL/N/SECTION/ with the files, CHANNEL/N/INI, INI._lzma2_ and
INI.sig (INI is the product ini name above), and on standard output one line
naming the product ini and the number of files. Every file is written beside
its name and renamed into place, the product ini last: an interrupted build
leaves no product ini, and the updater never takes the folder for a release.

Exit status: 0 written; 1 TREE, DESC or the key rejected, or an output not
writable; 2 usage error.
)";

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

Output: OUT, written beside it and renamed into place.

Exit status: 0 written; 1 OUT not writable; 2 usage error (a malformed
channel included).
)";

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
    {"keygen", "PRIVATE_OUT PUBLIC_OUT",
     "make a 1024-bit RSA release-signing key pair (DER PKCS #1)", keygenHelp, runKeygen},
    {"sign", "PRIVATE FILE", "write FILE.sig, the release signature of FILE", signHelp, runSign},
    {"verify", "PUBLIC FILE", "check FILE.sig exactly as the updater does (exit 0 pass, 1 not)",
     verifyHelp, runVerify},
    {"build",
     "TREE CHANNEL --key PRIVATE --product client|updater --version N [--input DESC] "
     "[--previous OLDTREE ...] [--jobs N]",
     "write the release folder CHANNEL/N of the files in TREE, with its signed product ini",
     buildHelp, runBuild},
    {"versions", "OUT --channel NAME:NUMBER:STRING [--channel ...] [--license N]",
     "write the version server's answer, channels in the order given", versionsHelp, runVersions},
};

} // namespace

const std::vector<Command> &allCommands()
{
    return kCommands;
}
