/*
 * Changes a job's status by copying its fields, chunks and texts included, into a new job.
 */
#include "quillsong/domain/entities/synthesis_job.h"

namespace quillsong {

SynthesisJob::SynthesisJob(SynthesisJobFields fields) : f_(std::move(fields)) {}

SynthesisJob SynthesisJob::with_status(SynthesisJobStatus status) const {
    SynthesisJobFields copy = f_;
    copy.status = status;
    return SynthesisJob(std::move(copy));
}

}  // namespace quillsong
