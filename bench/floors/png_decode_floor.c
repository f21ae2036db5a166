/* The floor for decoding a PNG: libpng alone, one thread, with the transforms our reader
 * asked of libpng before it had its own image-data path (palette and tRNS expanded, 16-bit
 * samples scaled to 8, grey to RGB) into one buffer. Usage: bench_png_decode_floor IN.png;
 * exit status 0 when the file decoded. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s IN.png\n", argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) return 1;
  png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(rd);
  png_bytep volatile pixels = NULL;
  png_bytep *volatile rows = NULL;
  if (rd == NULL || info == NULL || setjmp(png_jmpbuf(rd))) {
    png_destroy_read_struct(&rd, &info, NULL);
    fclose(in);
    free(rows);
    free(pixels);
    return 1;
  }
  png_init_io(rd, in);
  png_set_user_limits(rd, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(rd, info);
  png_set_expand(rd);
  png_set_scale_16(rd);
  png_set_gray_to_rgb(rd);
  png_set_interlace_handling(rd);
  png_read_update_info(rd, info);
  const png_uint_32 height = png_get_image_height(rd, info);
  const size_t row_bytes = png_get_rowbytes(rd, info);
  pixels = malloc(row_bytes * (height ? height : 1));
  rows = malloc(sizeof *rows * (height ? height : 1));
  if (pixels == NULL || rows == NULL) png_error(rd, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + (size_t)y * row_bytes;
  png_read_image(rd, rows);
  png_read_end(rd, NULL);
  png_destroy_read_struct(&rd, &info, NULL);
  fclose(in);
  free(rows);
  free(pixels);
  return 0;
}
