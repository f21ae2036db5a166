/* The floor for PNG -> PNG: libpng alone, one thread, decoding a file into memory and
 * encoding it again with libpng's default settings (the settings of our writer without its
 * bands). Usage: bench_png_floor IN.png OUT.png; exit status 0 when OUT was written. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

/* One table of pointers into the single pixel buffer, so the caller frees both. Asking for at
   least one entry keeps a NULL result meaning failure, even for height 0. */
static png_bytep *rows_of(png_bytep pixels, png_uint_32 height, size_t row_bytes) {
  png_bytep *rows = malloc(sizeof *rows * (height ? height : 1));
  if (rows != NULL) {
    /* The cast makes the product size_t wide: 60000 rows of 240000 bytes would overflow 32 bits. */
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + (size_t)y * row_bytes;
  }
  return rows;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IN.png OUT.png\n", argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) return 1;
  png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop rinfo = png_create_info_struct(rd);
  /* Both are assigned after setjmp and read after a longjmp; without volatile their values would
     then be indeterminate. */
  png_bytep volatile pixels = NULL;
  png_bytep *volatile rows = NULL;
  /* A libpng read error jumps back here with a nonzero value. The NULL tests come first because
     png_jmpbuf needs a valid rd. */
  if (rd == NULL || rinfo == NULL || setjmp(png_jmpbuf(rd))) {
    png_destroy_read_struct(&rd, &rinfo, NULL);
    fclose(in);
    free(rows);
    free(pixels);
    return 1;
  }
  png_init_io(rd, in);
  png_set_user_limits(rd, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(rd, rinfo);
  png_set_strip_16(rd);
  png_set_expand(rd);
  /* Applies the two transformations above to rinfo, so colour type and row size describe the 8-bit
     output: a 100-pixel palette row without transparency becomes 300 bytes. */
  png_read_update_info(rd, rinfo);
  const png_uint_32 width = png_get_image_width(rd, rinfo);
  const png_uint_32 height = png_get_image_height(rd, rinfo);
  const int colour_type = png_get_color_type(rd, rinfo);
  const size_t row_bytes = png_get_rowbytes(rd, rinfo);
  pixels = malloc(row_bytes * height);
  if (pixels != NULL) rows = rows_of(pixels, height, row_bytes);
  /* Does not return: it jumps to the cleanup above, for either failed allocation. */
  if (rows == NULL) png_error(rd, "out of memory");
  png_read_image(rd, rows);
  png_read_end(rd, NULL);
  png_destroy_read_struct(&rd, &rinfo, NULL);
  fclose(in);

  FILE *out = fopen(argv[2], "wb");
  if (out == NULL) return 1;
  png_structp wr = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop winfo = png_create_info_struct(wr);
  if (wr == NULL || winfo == NULL || setjmp(png_jmpbuf(wr))) {
    png_destroy_write_struct(&wr, &winfo);
    fclose(out);
    free(rows);
    free(pixels);
    return 1;
  }
  png_init_io(wr, out);
  /* -1 is zlib's own default level. */
  png_set_compression_level(wr, -1);
  png_set_IHDR(wr, winfo, width, height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wr, winfo);
  png_write_image(wr, rows);
  png_write_end(wr, NULL);
  png_destroy_write_struct(&wr, &winfo);
  free(rows);
  free(pixels);
  /* Closing flushes buffered bytes, so a late write error still shows in the exit status. */
  return fclose(out) == 0 ? 0 : 1;
}
