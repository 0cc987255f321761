#pragma once

// All shared records of the synthesis pipeline in one include.

#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/entities/synthesis_job.h"
#include "quillsong/domain/value_objects/enum_text.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/domain/value_objects/synthesis_options.h"
#include "quillsong/domain/value_objects/synthesis_request.h"
#include "quillsong/domain/value_objects/synthesis_result.h"
#include "quillsong/domain/value_objects/tts_result.h"
#include "quillsong/domain/value_objects/voice_identity.h"
#include "quillsong/domain/value_objects/voice_profile.h"
