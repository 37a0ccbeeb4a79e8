// Options dialog: the modal dialog that edits the settings record's strength
// and mode, and the "%d" text rules it follows.
#pragma once

#include <cstdint>

// Control ids of the template NOISEDLG.
constexpr int32_t IDC_STRENGTH = 100;
constexpr int32_t IDC_STRENGTH_SPIN = 101;
constexpr int32_t IDC_STANDARD = 200;
constexpr int32_t IDC_BRIGHTNESS = 201;

// Reads a number as "%d" does: leading white space, one optional sign, then
// digits. Returns false when no digit was taken.
bool ReadDecimal(const char* text, int32_t* value);

// Writes value as signed decimal text into out[12]; returns its length.
int32_t WriteDecimal(int32_t value, char* out);

#ifdef _WIN32
#include <windows.h>

// The dialog procedure of NOISEDLG; edits g_noiseSettings in place.
INT_PTR CALLBACK NoiseDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Steps the number in control `id` by the scroll code, clamps it to
// lower..upper, writes it back as the control's text and stores it in target.
void SpinEditValue(HWND dialog, int32_t id, int32_t* target, int32_t upper, int32_t lower,
                   int32_t code);

// Centres the window on the primary screen, keeping its size.
void CenterOnScreen(HWND window);
#endif  // _WIN32
