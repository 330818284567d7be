/* Compares two fingerprint images given as binary PGM files (P5, 8 bits) at 500 ppi:
 *   compare_images A.pgm B.pgm
 * prints "score N match" or "score N no match"; exits 0 on a match, 1 on no match, 2 on errors. */
#include <fpmatch.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char* read_pgm(const char* path, int* width, int* height) {
  FILE* f = fopen(path, "rb");
  int max = 0;
  unsigned char* pixels = NULL;
  if (!f) return NULL;
  if (fscanf(f, "P5 %d %d %d", width, height, &max) == 3 && max == 255 && *width > 0 && *height > 0 && *width <= 4096 &&
      *height <= 4096 && fgetc(f) != EOF) {
    size_t size = (size_t)*width * (size_t)*height;
    pixels = malloc(size);
    if (pixels && fread(pixels, 1, size, f) != size) {
      free(pixels);
      pixels = NULL;
    }
  }
  fclose(f);
  return pixels;
}

static fpm_template* template_of(const char* path) {
  int width = 0, height = 0;
  fpm_template* tpl = NULL;
  unsigned char* pixels = read_pgm(path, &width, &height);
  fpm_status status;
  if (!pixels) {
    fprintf(stderr, "%s: not a readable 8-bit binary PGM file\n", path);
    return NULL;
  }
  status = fpm_template_from_image(pixels, width, height, width, 500, &tpl);
  free(pixels);
  if (status != FPM_OK) fprintf(stderr, "%s: %s\n", path, fpm_status_text(status));
  return tpl;
}

int main(int argc, char** argv) {
  fpm_template *a, *b;
  int score = 0;
  if (argc != 3) {
    fprintf(stderr, "usage: %s A.pgm B.pgm\n", argv[0]);
    return 2;
  }
  a = template_of(argv[1]);
  b = a ? template_of(argv[2]) : NULL;
  if (!a || !b || fpm_compare(a, b, &score) != FPM_OK) {
    fpm_template_free(a);
    fpm_template_free(b);
    return 2;
  }
  printf("score %d %s\n", score, score >= FPM_THRESHOLD ? "match" : "no match");
  fpm_template_free(a);
  fpm_template_free(b);
  return score >= FPM_THRESHOLD ? 0 : 1;
}
