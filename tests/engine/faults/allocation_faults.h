// Allocation fault injection for a test program: the program's operator new
// (every form) is replaced so that a test can make the Nth allocation from now
// fail, once (a transient failure) or from then on (a persistent one), and can
// count the blocks alive to find leaks. Linking this file into a program
// replaces its allocator.
#pragma once

#include <cstdint>
#include <vector>

namespace faults {

// Makes allocation number n (1-based, counted from this call) fail; with
// persistent, every later one fails too. Throwing forms throw std::bad_alloc,
// nothrow forms return null.
void ArmAllocationFault(std::int64_t n, bool persistent);
// Stops injecting; true when a failure was injected since arming.
bool DisarmAllocationFault();
// Blocks allocated through operator new and not yet released.
std::int64_t LiveBlocks();
// Numbers (1-based, counted from the last arming) of the allocations still alive.
std::vector<std::int64_t> SurvivorsSinceArming();

}  // namespace faults
