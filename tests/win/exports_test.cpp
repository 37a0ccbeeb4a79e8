// SPDX-License-Identifier: MIT
// The module's outer face as the loader and the host see it: the export
// directory, the imports, and the title query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

// The module's PE headers, read from its image as the loader mapped it.
const IMAGE_NT_HEADERS64& NtHeaders() {
    // The module handle is the address the image is mapped at, so e_lfanew, an offset from the
    // image's start, leads straight to the NT headers.
    const auto* base = reinterpret_cast<const uint8_t*>(Module());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return *reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
}

// No section lookup is needed, because the loader has already placed each section at its RVA. The
// offset is not checked: an RVA of 0 gives the DOS header, not null.
template <typename T>
const T* AtRva(DWORD rva) {
    return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(Module()) + rva);
}

// An absent directory has size 0, so callers test Size before they follow VirtualAddress.
const IMAGE_DATA_DIRECTORY& Directory(int index) {
    return NtHeaders().OptionalHeader.DataDirectory[index];
}

// Import tables may spell a DLL name in any case. The unsigned char parameter matters:
// std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct NamedExport {
    const char* name;
    WORD ordinal;
};
// Ordinals here include the export base, as GetProcAddress takes them.
constexpr NamedExport kNamedExports[] = {
    {"FilterGetTitle", 1}, {"FilterProc", 2}, {"FilterOption", 3}, {"_DllMainCRTStartup", 10}};

}  // namespace

TEST(ModuleExports, DirectoryNamesTheModuleAndHoldsTenSlotsFromOrdinalOne) {
    ASSERT_GT(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).Size, 0u);
    const auto& exports =
        *AtRva<IMAGE_EXPORT_DIRECTORY>(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    EXPECT_STREQ(AtRva<char>(exports.Name), "QZ_NOISE.dll");
    EXPECT_EQ(exports.Base, 1u);
    EXPECT_EQ(exports.NumberOfFunctions, 10u);

    // Every name, and nothing but these four, with its ordinal.
    std::map<std::string, DWORD> names;
    // The two arrays run in parallel: name i belongs to function slot name_slots[i], which counts
    // from 0. Adding Base gives the ordinal, so slot 9 becomes ordinal 10.
    const DWORD* name_rvas = AtRva<DWORD>(exports.AddressOfNames);
    const WORD* name_slots = AtRva<WORD>(exports.AddressOfNameOrdinals);
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
        names[AtRva<char>(name_rvas[i])] = name_slots[i] + exports.Base;
    }
    std::map<std::string, DWORD> expected;
    for (const NamedExport& named : kNamedExports) expected[named.name] = named.ordinal;
    EXPECT_EQ(names, expected);

    // Slots are indexed from Base, so ordinal 4 is functions[3]. An RVA of 0 marks an ordinal
    // without a function.
    const DWORD* functions = AtRva<DWORD>(exports.AddressOfFunctions);
    for (DWORD ordinal = 4; ordinal <= 9; ++ordinal) {
        EXPECT_EQ(functions[ordinal - exports.Base], 0u) << "slot of ordinal " << ordinal;
    }
}

TEST(ModuleExports, NameAndOrdinalGiveTheSameFunction) {
    for (const NamedExport& named : kNamedExports) {
        const FARPROC by_name = GetProcAddress(Module(), named.name);
        const FARPROC by_ordinal = GetProcAddress(Module(), MAKEINTRESOURCEA(named.ordinal));
        // Checked separately because two failed lookups would compare equal below.
        EXPECT_NE(by_name, nullptr) << named.name;
        EXPECT_EQ(by_name, by_ordinal) << named.name << " and ordinal " << named.ordinal;
    }
}

TEST(ModuleExports, OrdinalsFourToNineAndBeyondTenHoldNoFunction) {
    // Ordinals 4 to 9 have empty slots in the table, while 11 lies one past its end.
    for (const WORD ordinal : {WORD{4}, WORD{5}, WORD{6}, WORD{7}, WORD{8}, WORD{9}, WORD{11}}) {
        EXPECT_EQ(GetProcAddress(Module(), MAKEINTRESOURCEA(ordinal)), nullptr)
            << "ordinal " << ordinal;
    }
}

TEST(ModuleExports, OrdinalTenIsTheLoaderEntryPoint) {
    const auto* entry = reinterpret_cast<const uint8_t*>(Module()) +
                        NtHeaders().OptionalHeader.AddressOfEntryPoint;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(GetProcAddress(Module(), MAKEINTRESOURCEA(10))),
              entry);
}

TEST(ModuleImports, OnlyTheSystemAndItsRuntime) {
    std::vector<std::string> dlls;
    const IMAGE_DATA_DIRECTORY& imports = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_GT(imports.Size, 0u);
    // The descriptor array has no count; an entry whose Name is 0 ends it.
    for (const auto* entry = AtRva<IMAGE_IMPORT_DESCRIPTOR>(imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        dlls.push_back(Lower(AtRva<char>(entry->Name)));
    }
    EXPECT_NE(std::find(dlls.begin(), dlls.end(), "kernel32.dll"), dlls.end());
    EXPECT_NE(std::find(dlls.begin(), dlls.end(), "user32.dll"), dlls.end());
    for (const std::string& dll : dlls) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        const bool system = dll == "kernel32.dll" || dll == "user32.dll" ||
                            dll == "advapi32.dll" || dll == "msvcrt.dll" ||
                            dll == "ucrtbase.dll" || dll.rfind("api-ms-win-crt-", 0) == 0;
        EXPECT_TRUE(system) << "the module imports from " << dll;
    }
    // Delay-loaded DLLs have a directory of their own, which the walk above does not see.
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delayed imports";
}

TEST(FilterGetTitle, WritesElevenBytesAndTheTwoNumbersWhateverTheFirstArgument) {
    // Eleven bytes end with the zero; the last five are the 0xFF fill, so a longer write shows up.
    const unsigned char expected[16] = {0x83, 0x6D, 0x83, 0x43, 0x83, 0x59, 0x95, 0x74,
                                        0x89, 0xC1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    int32_t anything = 0;
    // Null and the address of all one bits cannot be read, so a call that followed its first
    // argument would crash.
    for (void* first : {static_cast<void*>(nullptr), static_cast<void*>(&anything),
                        reinterpret_cast<void*>(static_cast<intptr_t>(-1))}) {
        char title[16];
        std::memset(title, 0xFF, sizeof title);
        // -7 differs from both expected results, so a number left unwritten fails the checks.
        int32_t one = -7;
        int32_t ten = -7;
        EXPECT_EQ(GetTitleExport()(first, title, &one, &ten), 1);
        EXPECT_EQ(std::memcmp(title, expected, sizeof expected), 0) << "first argument " << first;
        EXPECT_EQ(one, 1);
        EXPECT_EQ(ten, 10);
    }
}
