// Hands a rendering built in a standard string over as an RString. The standard string's memory comes
// from the global heap: when it runs out, the rendering gives an empty text, the renderers' clean
// failure, as when the RString's own block (from foundation's allocation seam) cannot be had. No
// allocation failure leaves a renderer as an exception.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "foundation/values/rstring.h"
#include "records/codec/foundation_names.h"

namespace lw::records::internal {

template <class Render>
RString RenderedText(Render&& render) {
  try {
    std::string out;
    std::forward<Render>(render)(&out);
    return RString(out.data(), static_cast<i32>(out.size()));
  } catch (const std::bad_alloc&) {
    return RString();
  }
}

}  // namespace lw::records::internal
