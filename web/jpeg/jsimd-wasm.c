/* SPDX-License-Identifier: GPL-3.0-or-later */
/* libjpeg-turbo's SIMD entry points for the browser player, in WebAssembly
 * SIMD (the library's own SIMD code is x86 assembly or ARM NEON). The three
 * steps that take most of the decoding time after the Huffman decoding are
 * here: the accurate integer IDCT, the 2 x 2 fancy upsampling (4:2:0, what
 * the recorder writes) and the YCbCr to RGB conversion. Each computes what
 * the library's C code and its x86 SIMD compute, sample for sample (the IDCT
 * follows the x86 SIMD where the two part, on coefficients no encoder
 * writes). Every other entry point
 * answers "cannot" from the library's jsimd_none.c, included below with the
 * ones written here renamed out of the way. */

#define jsimd_can_ycc_rgb jsimd_none_can_ycc_rgb
#define jsimd_ycc_rgb_convert jsimd_none_ycc_rgb_convert
#define jsimd_can_h2v2_fancy_upsample jsimd_none_can_h2v2_fancy_upsample
#define jsimd_h2v2_fancy_upsample jsimd_none_h2v2_fancy_upsample
#define jsimd_can_idct_islow jsimd_none_can_idct_islow
#define jsimd_idct_islow jsimd_none_idct_islow
#include "jsimd_none.c"
#undef jsimd_can_ycc_rgb
#undef jsimd_ycc_rgb_convert
#undef jsimd_can_h2v2_fancy_upsample
#undef jsimd_h2v2_fancy_upsample
#undef jsimd_can_idct_islow
#undef jsimd_idct_islow

#include <wasm_simd128.h>

/* Written for 8-bit samples and 32-bit widths. */
#define SIMD_FITS (BITS_IN_JSAMPLE == 8 && sizeof(JDIMENSION) == 4)

/* YCbCr to RGB as jdcolor.c computes it: with Cb' = Cb - 128, Cr' = Cr - 128,
 *   R = Y + (91881 Cr' + 2^15) >> 16                  (91881 = FIX(1.40200))
 *   G = Y + (2^15 - 22554 Cb' - 46802 Cr') >> 16      (FIX(0.34414), FIX(0.71414))
 *   B = Y + (116130 Cb' + 2^15) >> 16                 (FIX(1.77200))
 * each clamped to 0 ... 255. In 16-bit lanes, 8 pixels a vector: a factor is
 * split as 65536 k + 256 h + l, and (65536 k x + 256 H + L + 2^15) >> 16, with
 * H = h x and L = l x (sums of both terms for G), is exactly
 * k x + ((H + ((L + 2^15) >> 8)) >> 8), where no step leaves 16 bits:
 *   91881 = 65536 + 256 * 103 - 23
 *  -46802 = -65536 + 256 * 73 + 46,   -22554 = 256 * -88 - 26
 *  116130 = 2 * 65536 + 256 * -58 - 94 */

static v128_t ycc_term(v128_t high, v128_t low)
{
    const v128_t rounded = wasm_u16x8_shr(wasm_i16x8_add(low, wasm_i16x8_splat(-32768)), 8);

    return wasm_i16x8_shr(wasm_i16x8_add(high, rounded), 8);
}

static v128_t times(v128_t x, int16_t factor)
{
    return wasm_i16x8_mul(x, wasm_i16x8_splat(factor));
}

/* R, G and B of 8 pixels, in 16-bit lanes before clamping. */
static void ycc_rgb8(v128_t y, v128_t cb, v128_t cr, v128_t rgb[3])
{
    const v128_t centre = wasm_i16x8_splat(CENTERJSAMPLE);

    cb = wasm_i16x8_sub(cb, centre);
    cr = wasm_i16x8_sub(cr, centre);
    rgb[0] = wasm_i16x8_add(wasm_i16x8_add(y, cr), ycc_term(times(cr, 103), times(cr, -23)));
    rgb[1] = wasm_i16x8_add(wasm_i16x8_sub(y, cr), ycc_term(wasm_i16x8_add(times(cb, -88), times(cr, 73)),
                                                            wasm_i16x8_add(times(cb, -26), times(cr, 46))));
    rgb[2] = wasm_i16x8_add(wasm_i16x8_add(y, wasm_i16x8_add(cb, cb)), ycc_term(times(cb, -58), times(cb, -94)));
}

GLOBAL(int)
jsimd_can_ycc_rgb(void)
{
    return SIMD_FITS;
}

GLOBAL(void)
jsimd_ycc_rgb_convert(j_decompress_ptr cinfo, JSAMPIMAGE input_buf, JDIMENSION input_row, JSAMPARRAY output_buf,
                      int num_rows)
{
    const J_COLOR_SPACE space = cinfo->out_color_space;
    const int size = rgb_pixelsize[space];
    const JDIMENSION width = cinfo->output_width;
    int place[4] = {-1, -1, -1, -1}; /* which channel each byte of a pixel holds */
    JDIMENSION col;
    int row, i;

    place[rgb_red[space]] = 0;
    place[rgb_green[space]] = 1;
    place[rgb_blue[space]] = 2;
    if (size == 4)
        for (i = 0; i < 4; i++)
            if (place[i] < 0)
                place[i] = 3; /* alpha or unused: 0xFF, as jdcolor.c writes it */
    for (row = 0; row < num_rows; row++) {
        /* The library's sample rows are padded to 64 bytes: whole vectors read. */
        const JSAMPLE* y_row = input_buf[0][input_row + row];
        const JSAMPLE* cb_row = input_buf[1][input_row + row];
        const JSAMPLE* cr_row = input_buf[2][input_row + row];
        JSAMPLE* out = output_buf[row];

        for (col = 0; col < width; col += 16) {
            v128_t c[4], bytes[4], low[3], high[3];
            JSAMPLE tail[64];
            const JDIMENSION n = width - col < 16 ? width - col : 16;
            JSAMPLE* dst = n == 16 && size == 4 ? out + col * 4 : tail;
            const v128_t y = wasm_v128_load(y_row + col);
            const v128_t cb = wasm_v128_load(cb_row + col);
            const v128_t cr = wasm_v128_load(cr_row + col);

            ycc_rgb8(wasm_u16x8_extend_low_u8x16(y), wasm_u16x8_extend_low_u8x16(cb), wasm_u16x8_extend_low_u8x16(cr),
                     low);
            ycc_rgb8(wasm_u16x8_extend_high_u8x16(y), wasm_u16x8_extend_high_u8x16(cb),
                     wasm_u16x8_extend_high_u8x16(cr), high);
            for (i = 0; i < 3; i++)
                c[i] = wasm_u8x16_narrow_i16x8(low[i], high[i]);
            c[3] = wasm_i8x16_splat(-1);
            if (size == 4) {
                const v128_t p0 = c[place[0]], p1 = c[place[1]];
                const v128_t p2 = c[place[2]], p3 = c[place[3]];
                const v128_t lo01 = wasm_i8x16_shuffle(p0, p1, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
                const v128_t hi01 =
                    wasm_i8x16_shuffle(p0, p1, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
                const v128_t lo23 = wasm_i8x16_shuffle(p2, p3, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
                const v128_t hi23 =
                    wasm_i8x16_shuffle(p2, p3, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);

                bytes[0] = wasm_i16x8_shuffle(lo01, lo23, 0, 8, 1, 9, 2, 10, 3, 11);
                bytes[1] = wasm_i16x8_shuffle(lo01, lo23, 4, 12, 5, 13, 6, 14, 7, 15);
                bytes[2] = wasm_i16x8_shuffle(hi01, hi23, 0, 8, 1, 9, 2, 10, 3, 11);
                bytes[3] = wasm_i16x8_shuffle(hi01, hi23, 4, 12, 5, 13, 6, 14, 7, 15);
                for (i = 0; i < 4; i++)
                    wasm_v128_store(dst + 16 * i, bytes[i]);
            } else {
                JSAMPLE rgb[3][16];

                for (i = 0; i < 3; i++)
                    wasm_v128_store(rgb[i], c[i]);
                for (i = 0; i < (int)n; i++) {
                    dst[3 * i + rgb_red[space]] = rgb[0][i];
                    dst[3 * i + rgb_green[space]] = rgb[1][i];
                    dst[3 * i + rgb_blue[space]] = rgb[2][i];
                }
            }
            if (dst == tail)
                memcpy(out + col * size, tail, n * size);
        }
    }
}

/* Fancy (triangle) upsampling by 2 × 2 as jdsample.c does it: each output
 * sample is 9/16 of its own input sample, 3/16 of the next nearest one in its
 * row and in its column and 1/16 of the diagonal one, with jdsample.c's
 * alternating rounding. Column sums s = 3 × (own row) + (nearest row); the
 * output pair around the border of input columns c - 1 and c is
 * (3 s[c-1] + s[c] + 7) >> 4, (3 s[c] + s[c-1] + 8) >> 4. As in the library's
 * NEON code, 16 such pairs are written at a time from output column 1 on
 * (the sample rows are padded to 64 bytes), and the first and last output
 * columns, which have no neighbour outside, are set apart. */

static void column_sums(const JSAMPLE* own, const JSAMPLE* near, v128_t sum[2])
{
    const v128_t a = wasm_v128_load(own), b = wasm_v128_load(near);
    const v128_t three = wasm_i16x8_splat(3);

    sum[0] = wasm_i16x8_add(wasm_i16x8_mul(wasm_u16x8_extend_low_u8x16(a), three), wasm_u16x8_extend_low_u8x16(b));
    sum[1] = wasm_i16x8_add(wasm_i16x8_mul(wasm_u16x8_extend_high_u8x16(a), three), wasm_u16x8_extend_high_u8x16(b));
}

/* The 32 output samples of input columns c - 1 ... c + 15 (own, near: c - 1). */
static void upsample_pairs(const JSAMPLE* own, const JSAMPLE* near, JSAMPLE* out)
{
    const v128_t three = wasm_i16x8_splat(3);
    const v128_t seven = wasm_i16x8_splat(7), eight = wasm_i16x8_splat(8);
    v128_t left[2], right[2], first[2], second[2], a, b;
    int i;

    column_sums(own, near, left);
    column_sums(own + 1, near + 1, right);
    for (i = 0; i < 2; i++) {
        first[i] = wasm_u16x8_shr(wasm_i16x8_add(wasm_i16x8_add(wasm_i16x8_mul(left[i], three), right[i]), seven), 4);
        second[i] = wasm_u16x8_shr(wasm_i16x8_add(wasm_i16x8_add(wasm_i16x8_mul(right[i], three), left[i]), eight), 4);
    }
    a = wasm_u8x16_narrow_i16x8(first[0], first[1]);
    b = wasm_u8x16_narrow_i16x8(second[0], second[1]);
    wasm_v128_store(out, wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    wasm_v128_store(out + 16, wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}

GLOBAL(int)
jsimd_can_h2v2_fancy_upsample(void)
{
    return SIMD_FITS;
}

GLOBAL(void)
jsimd_h2v2_fancy_upsample(j_decompress_ptr cinfo, jpeg_component_info* compptr, JSAMPARRAY input_data,
                          JSAMPARRAY* output_data_ptr)
{
    const JDIMENSION width = compptr->downsampled_width;
    JSAMPARRAY output_data = *output_data_ptr;
    int inrow = 0, outrow = 0, v;
    JDIMENSION col;

    while (outrow < cinfo->max_v_samp_factor) {
        for (v = 0; v < 2; v++) {
            /* The next nearest row: the one above, then the one below. */
            const JSAMPLE* own = input_data[inrow];
            const JSAMPLE* near = input_data[v == 0 ? inrow - 1 : inrow + 1];
            JSAMPLE* out = output_data[outrow++];

            upsample_pairs(own, near, out + 1);
            for (col = 16; col < width; col += 16)
                upsample_pairs(own + col - 1, near + col - 1, out + 2 * col - 1);
            out[0] = (JSAMPLE)(((own[0] * 3 + near[0]) * 4 + 8) >> 4);
            out[2 * width - 1] = (JSAMPLE)(((own[width - 1] * 3 + near[width - 1]) * 4 + 7) >> 4);
        }
        inrow++;
    }
}

/* The accurate integer IDCT of jidctint.c: the columns, then the rows, in
 * 32-bit lanes with its constants and rounding. As in the library's x86 SIMD,
 * the coefficients are dequantized in 16 bits, the first pass's results are
 * kept in 16 bits and the samples are clamped rather than wrapped; for the
 * blocks an encoder writes these give what jidctint.c gives. */

#define IDCT_CONST_BITS 13
#define IDCT_PASS1_BITS 2

static v128_t mul_const(v128_t x, int32_t c)
{
    return wasm_i32x4_mul(x, wasm_i32x4_splat(c));
}

/* One pass over eight vectors of four lanes: out[k] = DESCALE(..., shift). */
static void idct_pass(const v128_t in[8], v128_t out[8], int shift)
{
    v128_t z1, z2, z3, z4, z5, tmp0, tmp1, tmp2, tmp3, tmp10, tmp11, tmp12, tmp13;
    const v128_t round = wasm_i32x4_splat(1 << (shift - 1));

    /* Even part */
    z2 = in[2];
    z3 = in[6];
    z1 = mul_const(wasm_i32x4_add(z2, z3), 4433);     /* FIX(0.541196100) */
    tmp2 = wasm_i32x4_add(z1, mul_const(z3, -15137)); /* FIX(1.847759065) */
    tmp3 = wasm_i32x4_add(z1, mul_const(z2, 6270));   /* FIX(0.765366865) */
    tmp0 = wasm_i32x4_shl(wasm_i32x4_add(in[0], in[4]), IDCT_CONST_BITS);
    tmp1 = wasm_i32x4_shl(wasm_i32x4_sub(in[0], in[4]), IDCT_CONST_BITS);
    tmp10 = wasm_i32x4_add(tmp0, tmp3);
    tmp13 = wasm_i32x4_sub(tmp0, tmp3);
    tmp11 = wasm_i32x4_add(tmp1, tmp2);
    tmp12 = wasm_i32x4_sub(tmp1, tmp2);

    /* Odd part */
    tmp0 = in[7];
    tmp1 = in[5];
    tmp2 = in[3];
    tmp3 = in[1];
    z1 = wasm_i32x4_add(tmp0, tmp3);
    z2 = wasm_i32x4_add(tmp1, tmp2);
    z3 = wasm_i32x4_add(tmp0, tmp2);
    z4 = wasm_i32x4_add(tmp1, tmp3);
    z5 = mul_const(wasm_i32x4_add(z3, z4), 9633);   /* FIX(1.175875602) */
    tmp0 = mul_const(tmp0, 2446);                   /* FIX(0.298631336) */
    tmp1 = mul_const(tmp1, 16819);                  /* FIX(2.053119869) */
    tmp2 = mul_const(tmp2, 25172);                  /* FIX(3.072711026) */
    tmp3 = mul_const(tmp3, 12299);                  /* FIX(1.501321110) */
    z1 = mul_const(z1, -7373);                      /* FIX(0.899976223) */
    z2 = mul_const(z2, -20995);                     /* FIX(2.562915447) */
    z3 = wasm_i32x4_add(mul_const(z3, -16069), z5); /* FIX(1.961570560) */
    z4 = wasm_i32x4_add(mul_const(z4, -3196), z5);  /* FIX(0.390180644) */
    tmp0 = wasm_i32x4_add(tmp0, wasm_i32x4_add(z1, z3));
    tmp1 = wasm_i32x4_add(tmp1, wasm_i32x4_add(z2, z4));
    tmp2 = wasm_i32x4_add(tmp2, wasm_i32x4_add(z2, z3));
    tmp3 = wasm_i32x4_add(tmp3, wasm_i32x4_add(z1, z4));

#define IDCT_OUT(k, a, op, b) out[k] = wasm_i32x4_shr(wasm_i32x4_add(op(a, b), round), shift)
    IDCT_OUT(0, tmp10, wasm_i32x4_add, tmp3);
    IDCT_OUT(7, tmp10, wasm_i32x4_sub, tmp3);
    IDCT_OUT(1, tmp11, wasm_i32x4_add, tmp2);
    IDCT_OUT(6, tmp11, wasm_i32x4_sub, tmp2);
    IDCT_OUT(2, tmp12, wasm_i32x4_add, tmp1);
    IDCT_OUT(5, tmp12, wasm_i32x4_sub, tmp1);
    IDCT_OUT(3, tmp13, wasm_i32x4_add, tmp0);
    IDCT_OUT(4, tmp13, wasm_i32x4_sub, tmp0);
#undef IDCT_OUT
}

/* Both halves of eight rows of eight 16-bit values through one pass, the
 * results narrowed (saturating) back to 16 bits. */
static void idct_pass_16(v128_t rows[8], int shift)
{
    v128_t lo[8], hi[8];
    int k;

    for (k = 0; k < 8; k++) {
        lo[k] = wasm_i32x4_extend_low_i16x8(rows[k]);
        hi[k] = wasm_i32x4_extend_high_i16x8(rows[k]);
    }
    idct_pass(lo, lo, shift);
    idct_pass(hi, hi, shift);
    for (k = 0; k < 8; k++)
        rows[k] = wasm_i16x8_narrow_i32x4(lo[k], hi[k]);
}

static void transpose_8x8_16(v128_t m[8])
{
    v128_t a[8], b[8];
    int k;

    for (k = 0; k < 4; k++) {
        a[2 * k] = wasm_i16x8_shuffle(m[2 * k], m[2 * k + 1], 0, 8, 1, 9, 2, 10, 3, 11);
        a[2 * k + 1] = wasm_i16x8_shuffle(m[2 * k], m[2 * k + 1], 4, 12, 5, 13, 6, 14, 7, 15);
    }
    for (k = 0; k < 2; k++) {
        b[4 * k] = wasm_i32x4_shuffle(a[4 * k], a[4 * k + 2], 0, 4, 1, 5);
        b[4 * k + 1] = wasm_i32x4_shuffle(a[4 * k], a[4 * k + 2], 2, 6, 3, 7);
        b[4 * k + 2] = wasm_i32x4_shuffle(a[4 * k + 1], a[4 * k + 3], 0, 4, 1, 5);
        b[4 * k + 3] = wasm_i32x4_shuffle(a[4 * k + 1], a[4 * k + 3], 2, 6, 3, 7);
    }
    for (k = 0; k < 4; k++) {
        m[2 * k] = wasm_i64x2_shuffle(b[k], b[k + 4], 0, 2);
        m[2 * k + 1] = wasm_i64x2_shuffle(b[k], b[k + 4], 1, 3);
    }
}

GLOBAL(int)
jsimd_can_idct_islow(void)
{
    return DCTSIZE == 8 && sizeof(JCOEF) == 2 && sizeof(ISLOW_MULT_TYPE) == 2 && SIMD_FITS;
}

GLOBAL(void)
jsimd_idct_islow(j_decompress_ptr cinfo, jpeg_component_info* compptr, JCOEFPTR coef_block, JSAMPARRAY output_buf,
                 JDIMENSION output_col)
{
    const ISLOW_MULT_TYPE* quant = (const ISLOW_MULT_TYPE*)compptr->dct_table;
    v128_t m[8], ac = wasm_i64x2_splat(0);
    int k;

    for (k = 0; k < 8; k++) {
        m[k] = wasm_i16x8_mul(wasm_v128_load(coef_block + 8 * k), wasm_v128_load(quant + 8 * k));
        ac = wasm_v128_or(ac, k ? m[k] : wasm_i16x8_replace_lane(m[0], 0, 0));
    }
    if (!wasm_v128_any_true(ac)) {
        /* Only the DC term: one value for the whole block, as both passes give it. */
        const int16_t dc = wasm_i16x8_extract_lane(m[0], 0);
        const int32_t first = dc * 4 > 32767 ? 32767 : dc * 4 < -32768 ? -32768 : dc * 4;
        int32_t v = (first + 16) >> 5;

        v = v > 127 ? 127 : v < -128 ? -128 : v;
        for (k = 0; k < 8; k++)
            memset(output_buf[k] + output_col, v + CENTERJSAMPLE, 8);
        return;
    }
    idct_pass_16(m, IDCT_CONST_BITS - IDCT_PASS1_BITS);
    transpose_8x8_16(m);
    idct_pass_16(m, IDCT_CONST_BITS + IDCT_PASS1_BITS + 3);
    transpose_8x8_16(m);
    for (k = 0; k < 8; k += 2) {
        /* Clamped to -128 ... 127, then moved up by CENTERJSAMPLE. */
        const v128_t s = wasm_v128_xor(wasm_i8x16_narrow_i16x8(m[k], m[k + 1]), wasm_i8x16_splat(-128));

        wasm_v128_store64_lane(output_buf[k] + output_col, s, 0);
        wasm_v128_store64_lane(output_buf[k + 1] + output_col, s, 1);
    }
}
