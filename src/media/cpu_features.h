// What the processor offers beyond the build's baseline, asked once per process.
#ifndef MEDIA_CPU_FEATURES_H_
#define MEDIA_CPU_FEATURES_H_

#if defined(__x86_64__)
namespace media_cpu {

inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace media_cpu
#endif

#endif  // MEDIA_CPU_FEATURES_H_
