// The DA kit's public face: its exports, the callback and tag classes the
// system implements (da_kit.h), and the in-process client interface through
// which tests and the OPC UA front act as clients (da_client.h), and the
// databases' diagnostics that the DA side provides for the front
// (database_diagnostics.h).
#pragma once

#include "kits/da/da_client.h"
#include "kits/da/da_kit.h"
#include "kits/da/database_diagnostics.h"
