// Addresses as module, PT_LOAD segment and offset, from the ELF headers of the
// images in memory. The segments are what the loader mapped and are always in
// memory; section headers are often not loaded, or stripped.
#include <elf.h>

#include "crash/crash_log.h"
#include "crash/crash_memory.h"
#include "crash/crash_text.h"

bool CCrashLog::s_bReporting = false;

namespace {

constexpr std::uint64_t kPageMask = ~std::uint64_t{4095};  // x86-64 pages

bool IsImagePath(const crash_memory::Mapping& mapping) {
    if (mapping.pathLength == 0) return false;
    if (mapping.path[0] != '[') return true;
    // Of the kernel's pseudo mappings only the vDSO is an ELF image.
    constexpr char kVdso[] = "[vdso]";
    if (mapping.pathLength != sizeof(kVdso) - 1) return false;
    for (std::size_t i = 0; i < mapping.pathLength; ++i)
        if (mapping.path[i] != kVdso[i]) return false;
    return true;
}

bool ReadElfHeader(std::uintptr_t image, Elf64_Ehdr* header) {
    if (!crash_memory::SafeRead(image, header, sizeof(*header))) return false;
    const unsigned char* ident = header->e_ident;
    return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
           ident[EI_MAG3] == ELFMAG3 && ident[EI_CLASS] == ELFCLASS64 &&
           header->e_phentsize == sizeof(Elf64_Phdr) && header->e_phnum > 0 && header->e_phnum != PN_XNUM;
}

bool ReadProgramHeader(std::uintptr_t image, const Elf64_Ehdr& header, unsigned index, Elf64_Phdr* entry) {
    return crash_memory::SafeRead(image + header.e_phoff + std::uint64_t{index} * sizeof(Elf64_Phdr), entry,
                                  sizeof(*entry));
}

}  // namespace

BOOL CCrashLog::AddressToSection(std::uint64_t address, WCHAR* module, DWORD capacity, DWORD& section,
                                 std::uint64_t& offset) {
    section = 0;
    offset = 0;
    if (module && capacity) module[0] = 0;
    // Inside a report every lookup uses the snapshot taken for it.
    if (!s_bReporting) crash_memory::TakeSnapshot();

    crash_memory::Mapping mapping;
    std::uintptr_t image = 0;
    if (!crash_memory::MappingAt(address, &mapping) || !IsImagePath(mapping)) return FALSE;
    if (!crash_memory::ImageStart(mapping, &image)) return FALSE;
    Elf64_Ehdr header;
    if (!ReadElfHeader(image, &header)) return FALSE;

    // The image starts where the first loadable segment, page-aligned, lies.
    std::uint64_t bias = 0;
    bool haveBias = false;
    unsigned loadNumber = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry;
        if (!ReadProgramHeader(image, header, i, &entry)) return FALSE;
        if (entry.p_type != PT_LOAD) continue;
        ++loadNumber;
        if (!haveBias) {
            bias = image - ((entry.p_vaddr - entry.p_offset) & kPageMask);
            haveBias = true;
        }
        std::uint64_t rva = address - bias;
        std::uint64_t size = entry.p_memsz > entry.p_filesz ? entry.p_memsz : entry.p_filesz;
        if (entry.p_vaddr <= rva && rva <= entry.p_vaddr + size) {
            section = loadNumber;
            offset = rva - entry.p_vaddr;
            if (module && capacity)
                crash_text::DecodeUtf8(mapping.path, mapping.pathLength, module, capacity);
            return TRUE;
        }
    }
    return FALSE;
}
