// The 8 bytes "@TBXMARK" that precede every chunk record and every stored
// object; readers resynchronise by scanning for them.
#pragma once

#include <cstddef>
#include <cstdint>

class TBXInputCDR;

inline constexpr char TBX_MARKER[] = "@TBXMARK";
inline constexpr size_t TBX_MARKER_SIZE = 8;

// Offset of the next marker in the n bytes at p, or n when there is none.
size_t tbxFindMarker(const uint8_t* p, size_t n);
// Consumes input up to and including the next marker; false (everything
// consumed) when there is none.
bool tbxSkipToMarker(TBXInputCDR& in);
