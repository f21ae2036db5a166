/* A small CMYK printer profile of our own, for the CMYK fixtures with an embedded profile:
 * a 5 x 5 x 5 x 5 table from ink to CIE Lab in LittleCMS, inks that spread (a power below
 * one) and are not quite pure (each a little of the other two colours), on a warm paper.
 * Build: cc make_cmyk_profile.c -llcms2 -o make_cmyk_profile; run: ./make_cmyk_profile out.icc */
#include <lcms2.h>
#include <math.h>
#include <stdio.h>

static cmsHTRANSFORM to_lab;

static int sample(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  (void)cargo;
  double ink[4], rgb[3];
  for (int i = 0; i < 4; ++i) ink[i] = pow(in[i] / 65535.0, 0.8);
  const double paper[3] = {0.97, 0.95, 0.90};
  for (int c = 0; c < 3; ++c) {
    double v = paper[c];
    for (int i = 0; i < 3; ++i) v *= 1 - ink[i] * (i == c ? 0.92 : 0.08);
    rgb[c] = v * (1 - 0.9 * ink[3]);
  }
  cmsCIELab lab;
  cmsDoTransform(to_lab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(NULL);
  to_lab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE p = cmsCreateProfilePlaceholder(NULL);
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsMLU* text = cmsMLUalloc(NULL, 1);
  cmsMLUsetASCII(text, "en", "US", "Picarello test CMYK");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
  cmsWriteTag(p, cmsSigCopyrightTag, text);
  cmsMLUfree(text);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* a2b = cmsPipelineAlloc(NULL, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(NULL, 5, 4, 3, NULL);
  if (!cmsStageSampleCLut16bit(table, sample, NULL, 0)) return 1;
  cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(NULL, 4, NULL));
  cmsPipelineInsertStage(a2b, cmsAT_END, table);
  cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(NULL, 3, NULL));
  cmsWriteTag(p, cmsSigAToB0Tag, a2b);
  cmsPipelineFree(a2b);
  const int ok = cmsSaveProfileToFile(p, argv[1]);
  cmsCloseProfile(p);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return ok ? 0 : 1;
}
