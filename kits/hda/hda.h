// The HDA kit's public face: its exports and the callback class the system
// implements (hda_kit.h), and the in-process client interface (hda_client.h).
#pragma once

#include "kits/hda/hda_client.h"
#include "kits/hda/hda_kit.h"
