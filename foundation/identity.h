// The fixed facts by which this program's peers and files recognise it. The
// console and every endpoint of the system share them, and program files carry
// them, so they never change without a new version of the whole system:
//
//   identity text (42 characters; readers compare the first 32 bytes):
//       "VORTELIA Network Test Endpoint Family 0630"
//   protocol signatures, 4 bytes each:
//       0  'V' 'T' 'F' 'H'  program file headers, status-log record marker
//       1  'V' 'T' 'C' 'R'  control records (presetup, setup, big buffer, ...)
//       2  'V' 'T' 'C' 'S'  clock-synchronisation records, presetup recognition
//       3  'V' 'T' 'X' '3'  not used
//   version 6.30, build text "078"; build type 2 (sent after the kind byte 'E').
#pragma once
#include "foundation/basic_types.h"

inline constexpr char IDENTITY_TEXT[] = "VORTELIA Network Test Endpoint Family 0630";
inline constexpr u32 IDENTITY_TEXT_LENGTH = sizeof(IDENTITY_TEXT) - 1;
inline constexpr u32 IDENTITY_COMPARE_LENGTH = 32;
static_assert(IDENTITY_TEXT_LENGTH >= IDENTITY_COMPARE_LENGTH);

inline constexpr u32 IDENTITY_SIGNATURE_COUNT = 4;
inline constexpr u32 IDENTITY_SIGNATURE_SIZE = 4;
inline constexpr u8 IDENTITY_SIGNATURES[IDENTITY_SIGNATURE_COUNT][IDENTITY_SIGNATURE_SIZE] = {
    {'V', 'T', 'F', 'H'},
    {'V', 'T', 'C', 'R'},
    {'V', 'T', 'C', 'S'},
    {'V', 'T', 'X', '3'},
};

inline constexpr u32 PROCESS_INFO_VERSION_MAJOR = 6;
inline constexpr u32 PROCESS_INFO_VERSION_MINOR = 30;
inline constexpr char PROCESS_INFO_VERSION_BUILD[] = "078";
inline constexpr u8 BUILD_TYPE = 2;
