#pragma once

#include "qvpatch/base/elementreader.h"
#include "qvpatch/program/executabletype.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvpatch {

class AsmProgram;

// The base of the executable parsers. A disassembler is made over one
// element's bytes (borrowed; they must outlive it and the program it
// builds), decides in checkHeader whether it understands them, and if so
// turns them into an AsmProgram in buildProgram. All element bytes are read
// through reader(), which never reaches past the element's current length.
class Disassembler
{
public:
    Disassembler(const uint8_t *start, std::size_t length);
    virtual ~Disassembler();
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    virtual ExecutableType kind() const { return ExecutableType::UNKNOWN; }
    // Checks the headers of untrusted bytes. On success the failure reason is
    // empty and the length may have shrunk to the length the headers
    // describe; on failure the reason says why. Logs nothing.
    virtual bool checkHeader() = 0;
    // Fills the program (made with kind()); fails unless checkHeader
    // succeeded. Logs its failures once.
    virtual bool buildProgram(AsmProgram *program) = 0;

    // Tells the disassembler that its program will be trimmed
    // (AsmProgram::TrimLabels) right after buildProgram. It may then leave
    // out the labels trimming would drop and emit their references as the
    // literal bytes trimming would make of them: the trimmed program, its
    // label indexes and its encoding are the same, without ever holding
    // what trimming throws away (an ELF ARM executable's branch candidates).
    void setTrimmedBuild(bool trimmed) { m_TrimmedBuild = trimmed; }
    bool trimmedBuild() const { return m_TrimmedBuild; }

    // The ensemble format the program is built for (1 unless set). With 2,
    // a disassembler that knows more references of its kind than the first
    // format may emit them; one that does not builds the first format's
    // program.
    void setFormat(unsigned format) { m_Format = format; }
    unsigned format() const { return m_Format; }

    // "uninitialized" until checkHeader ran, empty after it succeeded.
    const char *failureReason() const { return m_FailureReason; }
    bool headerAccepted() const { return m_FailureReason[0] == '\0'; }

    const uint8_t *start() const { return m_Element.data(); }
    std::size_t length() const { return m_Element.length(); }
    const uint8_t *end() const { return m_Element.data() + m_Element.length(); }
    const ElementReader &reader() const { return m_Element; }

protected:
    // The element's length becomes min(length(), n).
    void reduceLength(uint64_t n) { m_Element = m_Element.prefix(n); }
    // Record the outcome of checkHeader; both return what checkHeader returns.
    bool rejectHeader(const char *reason)
    {
        m_FailureReason = reason;
        return false;
    }
    bool acceptHeader()
    {
        m_FailureReason = "";
        return true;
    }

private:
    ElementReader m_Element;
    // Always a string literal: reasons are fixed texts.
    const char *m_FailureReason = "uninitialized";
    bool m_TrimmedBuild = false;
    unsigned m_Format = 1;
};

// The first disassembler, in the fixed detection order (PE32, PE32+, ELF32
// x86, ELF64 x86-64, ELF32 ARM, Mach-O), whose header check accepts the
// bytes, or null. The rejected ones are discarded with their reasons.
std::unique_ptr<Disassembler> detectDisassembler(const uint8_t *bytes, std::size_t length);

} // namespace qvpatch
