/*
 * fpmatch: fingerprint minutiae templates and comparison, for programs that embed the
 * engine instead of going through the biometric service.
 *
 *   grey image (8 bits, any resolution)  -> fpm_template_from_image
 *   template -> bytes                    -> fpm_template_serialize
 *   bytes -> template                    -> fpm_template_load
 *   template x template -> score         -> fpm_compare
 *   one probe against many templates     -> fpm_probe_prepare, fpm_probe_compare
 *
 * An image is resampled to the engine's 550 pixels per inch, refused when it has too little
 * contrast, and its minutiae are extracted and stored as a compact template of at most 1024
 * bytes (the format the engine keeps in its database). A template made from an image compares
 * exactly as the same template after serialising and loading it.
 *
 * Scores run from 0 to 9999; FPM_THRESHOLD (325) is the engine's fixed decision threshold: a
 * score at or above it is a match. A comparison tries the gallery as stored and turned by 180
 * degrees and reports the better score.
 *
 * Every function returns FPM_OK or a negative status; no function keeps a pointer to its
 * arguments. Templates are immutable once made and may be shared between threads; a probe is
 * used by one thread at a time. Functions may be called from several threads at once.
 *
 * Example (error handling shortened):
 *
 *   fpm_template *a = NULL, *b = NULL;
 *   fpm_template_from_image(pixels_a, width_a, height_a, width_a, 500, &a);
 *   fpm_template_from_image(pixels_b, width_b, height_b, width_b, 500, &b);
 *   int score = 0;
 *   fpm_compare(a, b, &score);
 *   printf("%d %s\n", score, score >= FPM_THRESHOLD ? "match" : "no match");
 *   fpm_template_free(a);
 *   fpm_template_free(b);
 *
 * Link with `pkg-config --cflags --libs fpmatch`.
 */
#ifndef FPMATCH_H
#define FPMATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(FPM_BUILDING)
#define FPM_API __declspec(dllexport)
#elif defined(_WIN32)
#define FPM_API __declspec(dllimport)
#elif defined(__GNUC__)
#define FPM_API __attribute__((visibility("default")))
#else
#define FPM_API
#endif

#define FPM_VERSION_MAJOR 1
#define FPM_VERSION_MINOR 0
#define FPM_THRESHOLD 325
#define FPM_MAX_TEMPLATE_SIZE 1024

typedef enum fpm_status {
  FPM_OK = 0,
  FPM_E_ARGUMENT = -1,         /* a null pointer, a size or resolution out of range */
  FPM_E_NO_MEMORY = -2,        /* out of memory */
  FPM_E_IMAGE_SIZE = -3,       /* after resampling, a side is outside 34..1024 pixels */
  FPM_E_LOW_CONTRAST = -4,     /* too little contrast for a fingerprint */
  FPM_E_TOO_FEW_MINUTIAE = -5, /* fewer than 12 minutiae were found */
  FPM_E_BAD_TEMPLATE = -6,     /* the bytes are not a valid template */
  FPM_E_BUFFER_TOO_SMALL = -7  /* the size needed was stored; nothing was written */
} fpm_status;

typedef struct fpm_template fpm_template;
typedef struct fpm_probe fpm_probe;

/* "1.0" and the like. */
FPM_API const char* fpm_version(void);

/* A short English description of a status ("low contrast", ...). */
FPM_API const char* fpm_status_text(fpm_status status);

/* Makes a template from an 8-bit grey image (0 black ridge .. 255 white background), rows of
 * `stride` bytes (stride >= width), at `ppi` pixels per inch (100..2000; 500 is typical). */
FPM_API fpm_status fpm_template_from_image(const uint8_t* pixels, int width, int height, int stride, int ppi,
                                           fpm_template** out);

/* Writes the template's bytes. With buffer NULL or capacity too small, stores the size needed
 * in *size and returns FPM_E_BUFFER_TOO_SMALL (FPM_OK when buffer is NULL and only the size
 * was asked for). */
FPM_API fpm_status fpm_template_serialize(const fpm_template* tpl, uint8_t* buffer, size_t capacity, size_t* size);

/* Reads a template written by fpm_template_serialize (a compact template). */
FPM_API fpm_status fpm_template_load(const uint8_t* data, size_t size, fpm_template** out);

/* Number of minutiae the template holds. */
FPM_API int fpm_template_minutiae(const fpm_template* tpl);

FPM_API void fpm_template_free(fpm_template* tpl);

/* Compares a probe template with a gallery template; *score receives 0..9999. */
FPM_API fpm_status fpm_compare(const fpm_template* probe, const fpm_template* gallery, int* score);

/* 1:N: prepares a probe once, then compares it with many gallery templates; the scores are
 * those fpm_compare gives. */
FPM_API fpm_status fpm_probe_prepare(const fpm_template* probe, fpm_probe** out);
FPM_API fpm_status fpm_probe_compare(fpm_probe* probe, const fpm_template* gallery, int* score);
FPM_API void fpm_probe_free(fpm_probe* probe);

#ifdef __cplusplus
}
#endif

#endif /* FPMATCH_H */
