#pragma once

// Small PE and Mach-O images written from the public layouts of the two
// formats, for header checks and scan rules that real files do not show on
// their own. Plain C++; the fuzz seeds are written from the same builders.

#include "enginetestbytes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixtures {

using enginetest::Bytes;

inline void put16(Bytes &b, std::size_t at, uint32_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes &b, std::size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
inline void put64(Bytes &b, std::size_t at, uint64_t v)
{
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}
inline void putBytes(Bytes &b, std::size_t at, const Bytes &v)
{
    if (b.size() < at + v.size())
        b.resize(at + v.size());
    std::copy(v.begin(), v.end(), b.begin() + std::ptrdiff_t(at));
}

struct PeSection
{
    std::string name; // up to 8 characters, zero-padded
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t pointerToRawData = 0;
    Bytes data; // SizeOfRawData is its size
};

// A PE32 or PE32+ image: DOS header, PE header at peOffset, optional header
// with 16 data directories, section table, then each section's raw data.
struct PeImage
{
    bool pe32Plus = false;
    uint32_t peOffset = 0x40;
    uint64_t imageBase = 0x400000;
    uint32_t sizeOfImage = 0x10000;
    uint32_t directoryCount = 16;
    uint32_t relocAddress = 0;
    uint32_t relocSize = 0;
    std::vector<PeSection> sections;

    std::size_t optionalHeaderAt() const { return peOffset + 24; }
    uint16_t optionalHeaderSize() const { return uint16_t((pe32Plus ? 112 : 96) + 16 * 8); }
    std::size_t sectionTableAt() const { return optionalHeaderAt() + optionalHeaderSize(); }

    Bytes build() const
    {
        Bytes b(0x40, 0);
        b[0] = 'M';
        b[1] = 'Z';
        put32(b, 60, peOffset);
        put32(b, peOffset, 0x00004550);
        const std::size_t coff = peOffset + 4;
        put16(b, coff, pe32Plus ? 0x8664 : 0x14C);
        put16(b, coff + 2, uint32_t(sections.size()));
        put16(b, coff + 16, optionalHeaderSize());
        const std::size_t opt = optionalHeaderAt();
        put16(b, opt, pe32Plus ? 0x20B : 0x10B);
        if (pe32Plus)
            put64(b, opt + 24, imageBase);
        else
            put32(b, opt + 28, uint32_t(imageBase));
        put32(b, opt + 56, sizeOfImage);
        put32(b, opt + (pe32Plus ? 108 : 92), directoryCount);
        const std::size_t directories = opt + (pe32Plus ? 112 : 96);
        put32(b, directories + 5 * 8, relocAddress);
        put32(b, directories + 5 * 8 + 4, relocSize);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const PeSection &s = sections[i];
            const std::size_t at = sectionTableAt() + i * 40;
            Bytes name(8, 0);
            std::memcpy(name.data(), s.name.data(), std::min<std::size_t>(8, s.name.size()));
            putBytes(b, at, name);
            put32(b, at + 8, s.virtualSize);
            put32(b, at + 12, s.virtualAddress);
            put32(b, at + 16, uint32_t(s.data.size()));
            put32(b, at + 20, s.pointerToRawData);
        }
        b.resize(sectionTableAt() + sections.size() * 40);
        for (const PeSection &s : sections)
            putBytes(b, s.pointerToRawData, s.data);
        return b;
    }
};

// One base relocation block: page, then entries (type << 12 | offset).
inline Bytes relocBlock(uint32_t page, const std::vector<uint16_t> &entries)
{
    Bytes b;
    put32(b, 0, page);
    put32(b, 4, uint32_t(8 + 2 * entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i)
        put16(b, 8 + 2 * i, entries[i]);
    return b;
}

// A small valid image: .text at rva 0x1000 (file 0x200) holding `code`, and
// .data at rva 0x2000 (file 0x400) holding `data`.
inline PeImage smallPe(bool pe32Plus, const Bytes &code, const Bytes &data = Bytes(16, 0xDD))
{
    PeImage image;
    image.pe32Plus = pe32Plus;
    image.sizeOfImage = 0x3000;
    image.sections.push_back({".text", 0x1000, uint32_t(code.size()), 0x200, code});
    image.sections.push_back({".data", 0x2000, uint32_t(data.size()), 0x400, data});
    return image;
}

struct MachoSection
{
    uint64_t addr = 0;
    uint64_t size = 0;
    uint32_t offset = 0;
    uint32_t flags = 0x80000400; // pure instructions, some instructions, regular
};

struct MachoSegment
{
    uint64_t vmaddr = 0;
    uint64_t vmsize = 0;
    uint64_t fileoff = 0;
    uint64_t filesize = 0;
    std::vector<MachoSection> sections;
};

// A Mach-O image: header, one segment command per segment (LC_SEGMENT for
// 32-bit, LC_SEGMENT_64 for 64-bit), then the file contents given.
struct MachoImage
{
    bool is64 = false;
    uint32_t cpuType = 7;
    uint32_t fileType = 2;
    std::vector<MachoSegment> segments;
    Bytes contents; // the whole file from offset 0; headers are written over it

    std::size_t headerSize() const { return is64 ? 32 : 28; }
    std::size_t commandSize(const MachoSegment &s) const
    {
        return (is64 ? 72 : 56) + s.sections.size() * (is64 ? 80 : 68);
    }
    std::size_t commandsEnd() const
    {
        std::size_t end = headerSize();
        for (const MachoSegment &s : segments)
            end += commandSize(s);
        return end;
    }

    Bytes build() const
    {
        Bytes b = contents;
        if (b.size() < commandsEnd())
            b.resize(commandsEnd());
        put32(b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
        put32(b, 4, cpuType);
        put32(b, 12, fileType);
        put32(b, 16, uint32_t(segments.size()));
        std::size_t at = headerSize();
        for (const MachoSegment &s : segments) {
            put32(b, at, is64 ? 0x19 : 0x1);
            put32(b, at + 4, uint32_t(commandSize(s)));
            if (is64) {
                put64(b, at + 24, s.vmaddr);
                put64(b, at + 32, s.vmsize);
                put64(b, at + 40, s.fileoff);
                put64(b, at + 48, s.filesize);
                put32(b, at + 64, uint32_t(s.sections.size()));
            } else {
                put32(b, at + 24, uint32_t(s.vmaddr));
                put32(b, at + 28, uint32_t(s.vmsize));
                put32(b, at + 32, uint32_t(s.fileoff));
                put32(b, at + 36, uint32_t(s.filesize));
                put32(b, at + 48, uint32_t(s.sections.size()));
            }
            std::size_t section = at + (is64 ? 72 : 56);
            for (const MachoSection &c : s.sections) {
                if (is64) {
                    put64(b, section + 32, c.addr);
                    put64(b, section + 40, c.size);
                    put32(b, section + 48, c.offset);
                    put32(b, section + 64, c.flags);
                    section += 80;
                } else {
                    put32(b, section + 32, uint32_t(c.addr));
                    put32(b, section + 36, uint32_t(c.size));
                    put32(b, section + 40, c.offset);
                    put32(b, section + 56, c.flags);
                    section += 68;
                }
            }
            at += commandSize(s);
        }
        return b;
    }
};

// A 32-bit x86 executable laid out like a linker would: a section-less
// segment at address 0 (no file bytes), __TEXT at 0x1000 mapping the file
// from 0 with its code section at 0x200, and __DATA after it.
inline MachoImage smallMacho32(const Bytes &code)
{
    MachoImage image;
    image.is64 = false;
    image.cpuType = 7;
    const uint32_t codeSize = uint32_t(code.size());
    image.segments.push_back({0, 0x1000, 0, 0, {}});
    image.segments.push_back({0x1000, 0x1000, 0, 0x400, {{0x1200, codeSize, 0x200}}});
    image.segments.push_back({0x2000, 0x1000, 0x400, 0x100, {{0x2000, 0x40, 0x400, 0}}});
    image.contents.assign(0x500, 0);
    putBytes(image.contents, 0x200, code);
    for (std::size_t i = 0x400; i < 0x500; ++i)
        image.contents[i] = uint8_t(i);
    return image;
}

// The 64-bit counterpart: __PAGEZERO (no sections) below __TEXT at
// 0x100000000, as the 64-bit linker lays out executables.
inline MachoImage smallMacho64(const Bytes &code)
{
    MachoImage image;
    image.is64 = true;
    image.cpuType = 0x01000007;
    const uint64_t text = 0x100000000;
    const uint32_t codeSize = uint32_t(code.size());
    image.segments.push_back({0, text, 0, 0, {}});
    image.segments.push_back({text, 0x1000, 0, 0x400, {{text + 0x200, codeSize, 0x200}}});
    image.segments.push_back(
        {text + 0x1000, 0x1000, 0x400, 0x100, {{text + 0x1000, 0x40, 0x400, 0}}});
    image.contents.assign(0x500, 0);
    putBytes(image.contents, 0x200, code);
    for (std::size_t i = 0x400; i < 0x500; ++i)
        image.contents[i] = uint8_t(i);
    return image;
}

} // namespace fixtures
