#pragma once

#include "tolvane/sync_protocol/device_proof.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"
#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/manifest.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/rotation.hpp"
#include "tolvane/sync_protocol/storage.hpp"
#include "tolvane/sync_protocol/tags.hpp"
