#pragma once
// Mirror classes: the host's view of a callback object that lives in the
// core (an even handle). `PlatformStoreImpl`, `NativeRecoveryScreenImpl`,
// `NativeClipboardImpl` and `NativeInviteShareImpl` implement the host's
// callback interfaces by calling the core's entries for core-held objects,
// each operation with a duplicated handle, as the core object proxy calls
// its own. A core error comes back as the operation's PlatformError; a
// broken boundary throws BridgeInternalError. Releasing a mirror releases its
// reference on the core-held object.
//
// Nothing in this program receives such an object: the core never hands the
// host one. The classes complete the codecs (callback_adapters.hpp), which
// adopt an even handle into a mirror and pass a mirror back to the core as a
// duplicate of its handle. Generated from the interface definition.

#include "TolvekHelper/bridge/callback_mirrors.gen.hpp"
