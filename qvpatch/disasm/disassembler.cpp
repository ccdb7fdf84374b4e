#include "qvpatch/disasm/disassembler.h"

#include "qvpatch/disasm/disassembler_elf32arm.h"
#include "qvpatch/disasm/disassembler_elf32x86.h"
#include "qvpatch/disasm/disassembler_elf64x64.h"
#include "qvpatch/disasm/disassembler_macho.h"
#include "qvpatch/disasm/disassembler_win32.h"

#include <new>

namespace qvpatch {

Disassembler::Disassembler(const uint8_t *start, std::size_t length)
    : m_Element(start, length)
{
}

Disassembler::~Disassembler() = default;

namespace {

using DisassemblerFactory = Disassembler *(*)(const uint8_t *bytes, std::size_t length);

// Plugged into the detection order as make<DisassemblerElf32X86> and so on.
template<typename D>
Disassembler *make(const uint8_t *bytes, std::size_t length)
{
    return new (std::nothrow) D(bytes, length);
}

// The order decides which parser wins when several could read the bytes, so
// it is part of the formats.
const DisassemblerFactory kDetectionOrder[] = {
    make<DisassemblerWin32X86>, // PE32
    make<DisassemblerWin32X64>, // PE32+
    make<DisassemblerElf32X86>, // ELF32 x86
    make<DisassemblerElf64X64>, // ELF64 x86-64
    make<DisassemblerElf32ARM>, // ELF32 ARM
    make<DisassemblerMacho>,    // x86 and x86-64
};

} // namespace

std::unique_ptr<Disassembler> detectDisassembler(const uint8_t *bytes, std::size_t length)
{
    for (DisassemblerFactory factory : kDetectionOrder) {
        if (!factory)
            continue;
        std::unique_ptr<Disassembler> disassembler(factory(bytes, length));
        if (disassembler && disassembler->checkHeader())
            return disassembler;
    }
    return nullptr;
}

} // namespace qvpatch
