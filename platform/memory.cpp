#include "platform/memory.h"

#include <malloc.h>

void ReturnFreeMemoryToSystem() {
    malloc_trim(0);
}
