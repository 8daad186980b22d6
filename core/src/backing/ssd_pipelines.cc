/*
 * Takes the starters from writer_pipelines and replaces the prefetch one with a starter that
 * carries the given options.
 */
#include "core/src/backing/ssd_pipelines.h"

#include <utility>

#include "core/src/backing/ssd_writer.h"

namespace nimbra::core::backing {

SsdPipelines ssd_pipelines(PrefetchPipelineOptions prefetch_options) {
  SsdPipelines pipelines = writer_pipelines();
  pipelines.start_prefetch = prefetch_pipeline(std::move(prefetch_options));
  return pipelines;
}

}  // namespace nimbra::core::backing
