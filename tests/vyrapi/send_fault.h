// A fault in send(2) for the library's tests: this test program's own send() stands in front of the
// C library's, so the next send of a frame of a chosen length can be cut short part-way through.
#pragma once
#include <cstddef>

// Arms the fault: the next send() of exactly `frameBytes` bytes writes only its first half and
// reports that; the next send() on that thread (the rest of the frame) fails with ENOBUFS.
void ArmPartialSend(size_t frameBytes);
