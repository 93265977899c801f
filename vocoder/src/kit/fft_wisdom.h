#pragma once
// Written by tools/fft-wisdom (lumora-fft-wisdom > this file): FFTW's measured plans for the
// inverse real transforms of 2^10 … 2^13 points. Do not edit by hand.

namespace kit {

inline constexpr int kInverseWisdomFirstLog2 = 10;
inline constexpr int kInverseWisdomLastLog2 = 13;
inline constexpr const char kInverseWisdom[] = R"wisdom((fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x35391f4d #x4848fdd9 #x0d135c52 #x15138e60)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #x6ca4f32d #x29172dca #x83ff648b #xa2fc9877)
  (fftwf_codelet_t2bv_32_avx 0 #x10048 #x10048 #x0 #x889f271b #xfc322bc3 #x77dab9f2 #x358ba725)
  (fftwf_codelet_t2bv_32_avx 0 #x10048 #x10048 #x0 #xd86f0fcc #x804581bb #x5ccfdfba #x14108c49)
  (fftwf_codelet_n2bv_32_avx 0 #x10048 #x10048 #x0 #x9eb2edbf #x922114ae #xb3ba36b9 #x31dd942c)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #x53014ae3 #x5bebcd21 #xb7222d08 #xcb21e60a)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x99129601 #x565cc48e #x0e3e5326 #xd444a242)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x33b55dab #xe700b258 #x1523ad42 #x1ea71b18)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #x01a5171a #xacba19d0 #xc2d82daa #x54b1dcc3)
  (fftwf_codelet_n2bv_16_avx 0 #x10048 #x10048 #x0 #x69e4a0f4 #xcf656847 #xcf0aef22 #x2ee44d7c)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #x6d932e30 #x4b13e8d1 #xfe57afa4 #x5ea0499f)
  (fftwf_codelet_t2bv_16_avx 0 #x10048 #x10048 #x0 #xb9da9e1a #xb5ad84a3 #xd98a6c23 #x906c1255)
  (fftwf_codelet_n2bv_64_avx 0 #x10048 #x10048 #x0 #x6c447a57 #x88d0c094 #x74220cbd #xa4af46b7)
  (fftwf_dft_vrank_geq1_register 0 #x10048 #x10048 #x0 #x680be90f #x796fde8f #x60df7e8c #x4c9728c8)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #xf6dad419 #xb3f2ed7c #x4d3ef187 #x7a0d85d4)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #xc266d7ae #xcc604c28 #xabefc5b9 #x5c765009)
  (fftwf_codelet_t2bv_32_avx 0 #x10048 #x10048 #x0 #x71b35416 #x033191ee #x08427f48 #x060813e0)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x1f5f22d9 #xed218381 #x10c9c094 #xe9e7bb90)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #xbdfe9d12 #x6da3cfd0 #x6e059b2a #x90742d5a)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #xbf76898c #x7d78c8ce #x8377740c #x9d79896b)
  (fftwf_codelet_n2bv_16_avx 0 #x10048 #x10048 #x0 #xca0a1a82 #xd1492027 #x553bfb9e #xd67346b3)
  (fftwf_codelet_t2bv_16_avx 0 #x10048 #x10048 #x0 #xf58c6fa4 #x8d6f5cc5 #x1fc61141 #x3b27908b)
)
)wisdom";

}  // namespace kit
