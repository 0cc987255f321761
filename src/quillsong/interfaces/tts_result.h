#pragma once

// The result of a synthesis run and the service contract, as the programs see them. Both live
// lower down (application/dto/tts_result.h); this header keeps the programs' include short.

#include "quillsong/application/dto/tts_result.h"
