// The cloud atom codec in one include.
#pragma once

#include "engine/cloud/vqn/atom.h"
#include "engine/cloud/vqn/autox.h"
#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/config.h"
#include "engine/cloud/vqn/hash_lookup.h"
#include "engine/cloud/vqn/imq_signature.h"
#include "engine/cloud/vqn/items.h"
#include "engine/cloud/vqn/kinds.h"
#include "engine/cloud/vqn/map.h"
#include "engine/cloud/vqn/packet.h"
#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"
#include "engine/cloud/vqn/version_info.h"
