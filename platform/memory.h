// The process heap's free memory handed back to the system.
#pragma once

// Returns the free pages of the heap to the system, so that what a client
// made the server hold for a while does not stay in its resident size.
void ReturnFreeMemoryToSystem();
