// The Windows message, message-box and answer numbers. Engines, transcripts and scripts exchange these
// numbers, so they keep their Windows values.
#pragma once

#include "platform/types.h"

namespace plat {

// Window messages (the subset the launcher and its engines use).
inline constexpr u32 WM_NULL = 0x0000;
inline constexpr u32 WM_CLOSE = 0x0010;
inline constexpr u32 WM_QUIT = 0x0012;
inline constexpr u32 WM_COMMAND = 0x0111;
inline constexpr u32 WM_KEYDOWN = 0x0100;
inline constexpr u32 WM_KEYUP = 0x0101;
inline constexpr u32 WM_CHAR = 0x0102;
inline constexpr u32 WM_SYSCOMMAND = 0x0112;
inline constexpr u32 WM_TIMER = 0x0113;
inline constexpr u32 WM_MOUSEMOVE = 0x0200;
inline constexpr u32 WM_LBUTTONDOWN = 0x0201;
inline constexpr u32 WM_LBUTTONUP = 0x0202;
inline constexpr u32 WM_RBUTTONDOWN = 0x0204;
inline constexpr u32 WM_RBUTTONUP = 0x0205;
inline constexpr u32 WM_USER = 0x0400;
inline constexpr u32 WM_APP = 0x8000;

// Message-box flags: the low nibble picks the buttons, the next the icon, the next the default button.
inline constexpr u32 MB_OK = 0x0000;
inline constexpr u32 MB_OKCANCEL = 0x0001;
inline constexpr u32 MB_ABORTRETRYIGNORE = 0x0002;
inline constexpr u32 MB_YESNOCANCEL = 0x0003;
inline constexpr u32 MB_YESNO = 0x0004;
inline constexpr u32 MB_RETRYCANCEL = 0x0005;
inline constexpr u32 MB_TYPEMASK = 0x000F;
inline constexpr u32 MB_ICONERROR = 0x0010;
inline constexpr u32 MB_ICONQUESTION = 0x0020;
inline constexpr u32 MB_ICONWARNING = 0x0030;
inline constexpr u32 MB_ICONINFORMATION = 0x0040;
inline constexpr u32 MB_ICONMASK = 0x00F0;
inline constexpr u32 MB_DEFBUTTON1 = 0x0000;
inline constexpr u32 MB_DEFBUTTON2 = 0x0100;
inline constexpr u32 MB_DEFBUTTON3 = 0x0200;
inline constexpr u32 MB_DEFMASK = 0x0F00;

// Answers of a message box.
inline constexpr i32 IDOK = 1;
inline constexpr i32 IDCANCEL = 2;
inline constexpr i32 IDABORT = 3;
inline constexpr i32 IDRETRY = 4;
inline constexpr i32 IDIGNORE = 5;
inline constexpr i32 IDYES = 6;
inline constexpr i32 IDNO = 7;

}  // namespace plat
