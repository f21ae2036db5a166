// The scale driver: the source at the requested size, fitted to its proportions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "picture/bitmap.h"
#include "picture/row_progress.h"

// The scale quality of the Options menu; the values are the ones the menu has always used.
enum class ScaleQuality : uint16_t {
  Figures = 0,  // "Good (Figures)": the bilinear kernel
  Poor = 1,     // "Poor": the system scaler
  Photos = 2,   // "Good (Photos)": the average kernel
};
// The window's setting, which the window passes to scale_bitmap.
extern ScaleQuality status_scale;

// Returns the scaled bitmap, owned by the caller, or none. The two places hold the requested
// size on entry and the fitted size on return. cregs is the record's colour table (see
// Picture::cregs); an empty table counts as none. The kernels run on up to
// picture_thread_budget() threads (base/threads.h) and give the same pixels for any
// number. A stop request (base/stop_request.h) ends the work between rows with none.
BitMapPtr scale_bitmap(const BitMap* source, int32_t source_width, int32_t* dest_width,
                       int32_t* dest_height, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality);


// scale_bitmap for a source that is still being decoded, with the result taken row by row
// as it is made (a writer reading rows()): the same pixels, the work done while the source
// comes in. Returns none where the work cannot go that way (the system scaler, pens) or
// memory runs out; the caller then waits for the whole source and calls scale_bitmap. The
// sizes are fitted as scale_bitmap fits them.
class StreamedScale {
 public:
  static std::unique_ptr<StreamedScale> start(const BitMap* source, int32_t source_width,
                                              int32_t* dest_width, int32_t* dest_height,
                                              const std::vector<uint32_t>* cregs,
                                              ScaleQuality quality, const RowProgress* source_rows);
  ~StreamedScale();

  // The destination while it is made; its rows are final as rows() says. The last row comes
  // only once source_rows has closed ok.
  const BitMap* destination() const;
  const RowProgress& rows() const { return rows_; }

  // Waits for the work to end: the destination once every row is made and the source is
  // vouched for; none when the source ended short, a stop came or memory ran out.
  BitMapPtr finish();

 private:
  StreamedScale() = default;
  struct Work;
  RowProgress rows_;
  std::unique_ptr<Work> work_;
};
