#pragma once

#include "qvpatch/base/elementreader.h"
#include "qvpatch/base/growablearray.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace qvpatch {

class AsmProgram;

// One PC-relative reference that a disassembler's scan found: the address of
// the 4-byte displacement field (x86, x86-64) or of the whole branch
// instruction (ARM), where it lies in the file, and its target relative to
// that address. Each architecture says how the target is read from the
// bytes, how the reference becomes an instruction and how many bytes it
// covers.
class TypedRVA
{
public:
    explicit TypedRVA(uint32_t rva)
        : m_Rva(rva)
    {
    }
    virtual ~TypedRVA() = default;

    // Reads the relative target from the reference's own bytes; `bytes`
    // covers exactly instructionSize() bytes at the location. False when the
    // bytes do not hold such a reference.
    virtual bool resolveTarget(const ElementReader &bytes) = 0;
    // Appends the reference to `target` to the program. False only when
    // memory runs out.
    virtual bool emitReference(AsmProgram *program, uint32_t target) const = 0;
    virtual uint16_t instructionSize() const = 0;
    // Appends the reference as the literal bytes label trimming makes of it
    // (AsmProgram::TrimLabels). False when memory runs out, and for kinds
    // that trimming leaves alone.
    virtual bool emitTrimmed(AsmProgram *program) const
    {
        (void)program;
        return false;
    }

    uint32_t rva() const { return m_Rva; }
    uint32_t relativeTarget() const { return m_RelativeTarget; }
    bool hasFileOffset() const { return m_HasFileOffset; }
    uint64_t fileOffset() const { return m_FileOffset; }
    void setFileOffset(uint64_t offset)
    {
        m_FileOffset = offset;
        m_HasFileOffset = true;
    }

protected:
    TypedRVA(const TypedRVA &) = default;
    TypedRVA &operator=(const TypedRVA &) = default;
    void setRelativeTarget(uint32_t relativeTarget) { m_RelativeTarget = relativeTarget; }

private:
    uint32_t m_Rva;
    uint32_t m_RelativeTarget = 0;
    uint64_t m_FileOffset = 0;
    bool m_HasFileOffset = false;
};

// A 32-bit displacement of x86 or x86-64 code: the target is the signed
// field plus 4 (the displacement counts from the end of the field).
class TypedRVAX86 : public TypedRVA
{
public:
    using TypedRVA::TypedRVA;
    bool resolveTarget(const ElementReader &bytes) override;
    bool emitReference(AsmProgram *program, uint32_t target) const override;
    uint16_t instructionSize() const override { return 4; }
};

// A 32-bit field holding its target minus its own address (.eh_frame's
// pcrel|sdata4 pointers, second format only).
class TypedRVAPcRel32 : public TypedRVA
{
public:
    using TypedRVA::TypedRVA;
    bool resolveTarget(const ElementReader &bytes) override;
    bool emitReference(AsmProgram *program, uint32_t target) const override;
    uint16_t instructionSize() const override { return 4; }
};

// A 32-bit field holding its target minus the start of its section
// (.eh_frame_hdr's datarel|sdata4 table, second format only).
class TypedRVADataRel32 : public TypedRVA
{
public:
    TypedRVADataRel32(uint32_t rva, uint32_t base)
        : TypedRVA(rva)
        , m_Base(base)
    {
    }
    bool resolveTarget(const ElementReader &bytes) override;
    bool emitReference(AsmProgram *program, uint32_t target) const override;
    uint16_t instructionSize() const override { return 4; }

private:
    uint32_t m_Base;
};

// The rel32 locations of one disassembly. It owns the objects: a large
// executable has hundreds of thousands of them, so they are placed in chunks
// rather than allocated one by one. Never throws; append fails when memory
// runs out.
class TypedRVAList
{
public:
    TypedRVAList() = default;
    ~TypedRVAList();
    TypedRVAList(const TypedRVAList &) = delete;
    TypedRVAList &operator=(const TypedRVAList &) = delete;

    // Adds a copy of `location`.
    template<typename T>
    bool append(const T &location)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "chunks are max-aligned");
        void *slot = allocate(sizeof(T), alignof(T));
        if (!slot)
            return false;
        T *made = new (slot) T(location);
        if (!m_Items.append(made)) {
            made->~T();
            return false;
        }
        return true;
    }

    // Destroys every location and frees the chunks.
    void clear();
    // Ascending rva; equal rvas (overlapping sections) are ordered by their
    // relative target and size, so the order never depends on the sort.
    void sortByRva();

    std::size_t size() const { return m_Items.size(); }
    bool empty() const { return m_Items.empty(); }
    TypedRVA *operator[](std::size_t i) const { return m_Items[i]; }

private:
    // Chunks start max-aligned; slots are packed at the type's own alignment
    // (an ARM location is 40 bytes: rounding it to 48 would cost 8 MB on a
    // Go ARM executable).
    void *allocate(std::size_t size, std::size_t alignment);

    GrowableArray<TypedRVA *> m_Items{1024};
    GrowableArray<unsigned char *> m_Chunks{16};
    std::size_t m_UsedInLast = 0;
};

} // namespace qvpatch
