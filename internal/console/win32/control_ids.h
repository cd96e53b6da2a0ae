#pragma once

// The child windows of the console's window, by the identifiers that GetDlgItem finds them by:
// what a person sees, readable by tools that drive the window as a person would.
namespace nimbora::console::win32ids {

inline constexpr int kRegistration = 101;
inline constexpr int kOperational = 102;
inline constexpr int kCloud = 103;
inline constexpr int kNotice = 110;
inline constexpr int kVersion = 111;
inline constexpr int kSeparator = 112;
inline constexpr int kSerialNumber = 113;
// The confirm button of the close question; its dismiss button is IDCANCEL.
inline constexpr int kCloseButton = 120;

}  // namespace nimbora::console::win32ids
