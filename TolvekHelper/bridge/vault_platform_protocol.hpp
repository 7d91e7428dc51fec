#pragma once
// The abstract interface of the core object as the host sees it: the 79
// operations in contract order, generated from the interface definition so
// that its names, arguments and results cannot drift from the core's.
// `VaultPlatform` (vault_platform.hpp) is the implementation over the core;
// tests of the host services can implement it with a stand-in.

#include "TolvekHelper/bridge/vault_platform_protocol.gen.hpp"
