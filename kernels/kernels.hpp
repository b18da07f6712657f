// The kernel code objects of each kernel source, gathered by the registry.
#pragma once

#include "kernels/abi.hpp"

namespace vt::kern {

float tree_sum(float* red, std::int64_t len);

extern const KernelCode kGemv4, kCastF2h, kRmsnormK, kSiluMulK, kResaddK, kRopeK, kVaddK, kAttnK,
    kGemvFp16, kGemmMtile, kGemmMtile2, kRmsnormM, kAttnM, kRopeM, kMlaAttn, kSaxpy, kGeluMulK,
    kResaddHK, kGemmMtileT1, kGemmMtileT2, kGemmMtileT3, kGemmMtileT4, kArgmaxStage1,
    kArgmaxStage2, kGemv4Partial, kGemvReduce, kGemv8, kGemv8Partial, kMlaAbsorb;

}  // namespace vt::kern
