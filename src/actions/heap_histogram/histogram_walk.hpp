#pragma once

namespace tarnvik::actions {

// How the histogram finds the objects it counts.
enum class HistogramWalk {
  Live,       // a full collection, then an iteration over every object left in the heap
  Reachable,  // a walk over every object reachable from the heap roots, with no collection
};

}  // namespace tarnvik::actions
