// SPDX-License-Identifier: MIT
// The module's resources as the system's resource functions find them: the
// options dialog's template, byte for byte, and the string table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

// A classic dialog template, laid out as the dialog manager reads it.
class TemplateBytes {
public:
    // Low byte first, whatever the host's own byte order: 0x90C8 is stored as C8 90.
    void Word(uint16_t value) {
        bytes_.push_back(static_cast<uint8_t>(value & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(value >> 8));
    }
    void Short(int16_t value) { Word(static_cast<uint16_t>(value)); }
    // Low word first, so with Word the whole value is little-endian: 0x90C800C0 becomes C0 00 C8
    // 90.
    void Dword(uint32_t value) {
        Word(static_cast<uint16_t>(value & 0xFFFF));
        Word(static_cast<uint16_t>(value >> 16));
    }
    // Stores UTF-16 units and a closing zero word; empty text is that zero word alone.
    void Text(const std::u16string& text) {
        for (char16_t c : text) Word(static_cast<uint16_t>(c));
        Word(0);
    }
    // Counts from the start of the template, so the header must go into the same object as the
    // controls: its 46 bytes are padded to 48 before the first one.
    void AlignToDword() {
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Fields stand in reading order, not in template order; the loop in ExpectedNoiseDlg puts them in
// the order of the record, style first.
struct ControlRow {
    uint16_t class_ordinal;
    uint16_t id;
    std::u16string text;
    int16_t x, y, cx, cy;
    uint32_t style;
};

// NOISEDLG as the options dialog is laid out: header, then the controls in
// tab order, each record on a 4-byte boundary, classes by predefined ordinal.
std::vector<uint8_t> ExpectedNoiseDlg() {
    const ControlRow controls[] = {
        {0x0081, 100, u"", 86, 2, 32, 12, 0x50810080},
        {0x0084, 101, u"", 118, 2, 6, 12, 0x50000001},
        {0x0082, 0xFFFF, u"%", 128, 4, 20, 8, 0x50020000},
        {0x0082, 0xFFFF, u"ノイズのレベル(&L)", 4, 4, 72, 8, 0x50020000},
        {0x0080, 200, u"標準のノイズ(&N)", 8, 28, 82, 10, 0x50000009},
        {0x0080, 201, u"明度に対するノイズ(&V)", 8, 42, 103, 10, 0x50000009},
        {0x0080, 1, u"OK", 66, 74, 40, 12, 0x50010001},
        {0x0080, 2, u"ｷｬﾝｾﾙ", 116, 74, 37, 12, 0x50010000},
    };
    TemplateBytes t;
    t.Dword(0x90C800C0);  // WS_POPUP WS_VISIBLE WS_CAPTION WS_SYSMENU DS_MODALFRAME DS_SETFONT
    t.Dword(0);           // extended style
    // The number of controls, which must match the rows of the table above.
    t.Word(8);
    t.Short(40);
    t.Short(25);
    t.Short(159);
    t.Short(90);
    t.Word(0);  // no menu
    t.Word(0);  // the dialog class
    t.Text(u"ノイズ");
    // Point size and typeface are present only because the style has DS_SETFONT.
    t.Word(12);
    t.Text(u"System");
    for (const ControlRow& c : controls) {
        // Padding goes before a record, not after it, so none follows the last one.
        t.AlignToDword();
        t.Dword(c.style);
        t.Dword(0);
        t.Short(c.x);
        t.Short(c.y);
        t.Short(c.cx);
        t.Short(c.cy);
        t.Word(c.id);
        // 0xFFFF says that a class ordinal follows instead of a class name.
        t.Word(0xFFFF);
        t.Word(c.class_ordinal);
        t.Text(c.text);
        t.Word(0);  // no creation data
    }
    return t.bytes();
}

// Copies the bytes out; the locked memory belongs to the module and is not freed. A resource that
// cannot be loaded gives an empty vector.
std::vector<uint8_t> ResourceBytes(HRSRC found) {
    const HGLOBAL loaded = LoadResource(Module(), found);
    const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    const DWORD size = SizeofResource(Module(), found);
    if (data == nullptr) return {};
    return std::vector<uint8_t>(data, data + size);
}

std::string HexDump(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two hex digits, a separator and the terminating zero.
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02X%c", bytes[i], i % 16 == 15 ? '\n' : ' ');
        text += cell;
    }
    return text;
}

// Everything the module holds, as (type, name, language) triples.
struct ResourceEntry {
    std::string type;
    std::string name;
    WORD language;
    bool operator==(const ResourceEntry& o) const {
        return type == o.type && name == o.name && language == o.language;
    }
};
void PrintTo(const ResourceEntry& e, std::ostream* out) {
    *out << e.type << "/" << e.name << "/" << e.language;
}

// An integer id is carried in the pointer value itself and must not be read as a string: 5 becomes
// "#5".
std::string IdText(LPCSTR id) {
    return IS_INTRESOURCE(id) ? "#" + std::to_string(reinterpret_cast<uintptr_t>(id))
                              : std::string(id);
}

// Innermost of three nested enumerations: types, then names, then languages. `out` carries the
// address of the caller's vector through all of them, and returning TRUE keeps each one going.
BOOL CALLBACK AddLanguage(HMODULE, LPCSTR type, LPCSTR name, WORD language, LONG_PTR out) {
    reinterpret_cast<std::vector<ResourceEntry>*>(out)->push_back(
        {IdText(type), IdText(name), language});
    return TRUE;
}
BOOL CALLBACK AddNames(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR out) {
    EnumResourceLanguagesA(module, type, name, AddLanguage, out);
    return TRUE;
}
BOOL CALLBACK AddTypes(HMODULE module, LPSTR type, LONG_PTR out) {
    EnumResourceNamesA(module, type, AddNames, out);
    return TRUE;
}

constexpr WORD kEnglishUs = 1033;

}  // namespace

TEST(ModuleResources, ExactlyTheDialogTemplateAndOneStringBlockInEnglishUs) {
    std::vector<ResourceEntry> entries;
    EnumResourceTypesA(Module(), AddTypes, reinterpret_cast<LONG_PTR>(&entries));
    // Type 5 is a dialog, type 6 a string table. Strings are stored in blocks of 16, numbered from
    // 1, so string 100 is in block 100 / 16 + 1 = 7. The comparison is ordered, so the types must
    // be enumerated in this order too.
    const std::vector<ResourceEntry> expected = {{"#5", "NOISEDLG", kEnglishUs},
                                                 {"#6", "#7", kEnglishUs}};
    EXPECT_EQ(entries, expected);
}

TEST(ModuleResources, NoiseDlgIsFoundAsNoisedlgAndHoldsExactlyItsTemplate) {
    // Lower case on purpose: resource names are matched without regard to case.
    const HRSRC found = FindResourceA(Module(), "noisedlg", MAKEINTRESOURCEA(5));
    ASSERT_NE(found, nullptr);
    // The same handle shows that the lookup without a language ends at the English entry.
    EXPECT_EQ(found, FindResourceExA(Module(), MAKEINTRESOURCEA(5), "NOISEDLG", kEnglishUs));
    const std::vector<uint8_t> expected = ExpectedNoiseDlg();
    // Checks the builder above before the module is compared with it: a 46-byte header, then eight
    // padded records ending at 348.
    ASSERT_EQ(expected.size(), 348u);
    const std::vector<uint8_t> actual = ResourceBytes(found);
    EXPECT_EQ(actual, expected) << "module holds:\n"
                                << HexDump(actual) << "\nexpected:\n"
                                << HexDump(expected);
}

TEST(ModuleResources, StringBlockSevenHoldsString100AndNothingElse) {
    const HRSRC found =
        FindResourceExA(Module(), MAKEINTRESOURCEA(6), MAKEINTRESOURCEA(7), kEnglishUs);
    ASSERT_NE(found, nullptr);
    // Strings 96 to 111, each its length and its UTF-16 units: only 100 has any.
    TemplateBytes block;
    for (int id = 96; id < 100; ++id) block.Word(0);
    // Strings in a block have a length and no terminator, so Text, which adds a zero, does not fit
    // here.
    block.Word(3);
    for (char16_t c : std::u16string(u"ノイズ")) block.Word(static_cast<uint16_t>(c));
    for (int id = 101; id <= 111; ++id) block.Word(0);
    EXPECT_EQ(ResourceBytes(found), block.bytes());

    wchar_t text[16] = {};
    EXPECT_EQ(LoadStringW(Module(), 100, text, 16), 3);
    EXPECT_EQ(std::wstring(text), std::wstring(L"\x30CE\x30A4\x30BA"));
    // Both ends of the block and both neighbours of 100: an empty entry loads as length 0.
    for (UINT id : {96u, 99u, 101u, 111u}) {
        EXPECT_EQ(LoadStringW(Module(), id, text, 16), 0) << "string " << id;
    }
}
