# Emulator tests of processor validation on QEMU's processor models: the
# class message, the list of missing features, the makers' fix-up paths as
# far as QEMU has their registers, and fit processors that boot on.
# Included from emu.cmake.

# name | -cpu value | expectation: [--found CLASS] --missing NAMES, or --boots
set(CPU_CASES
  "486|486|--found|i486|--missing|msr pae cx8 cmov fxsr sse sse2 lm"
  "pentium3|pentium3|--found|i686|--missing|sse2 lm"
  "qemu64_no_sse2|qemu64,-sse2|--missing|sse2"            # AuthenticAMD: the AMD fix-up runs
  "qemu64_no_pae_sse2|qemu64,-pae,-sse2|--missing|pae sse2"
  "centaur_no_cx8|qemu64,vendor=CentaurHauls,-cx8|--boots"  # model 6 and up: cx8 set by the stage
  "centaur_model5_no_cx8|qemu64,vendor=CentaurHauls,model=5,-cx8|--missing|cx8"
  "transmeta_no_sse2|qemu64,vendor=GenuineTMx86,-sse2|--missing|sse2"
  "max|max|--boots"
  "opteron_g1|Opteron_G1|--boots"                          # AMD family 15
  "conroe|Conroe|--boots")                                 # Intel family 6 with long mode

foreach(case IN LISTS CPU_CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields name model)
  add_test(NAME emu.qemu.cpu.${name}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_cpu.py
            --image ${PAYLOAD_IMAGE} --cpu ${model} ${fields})
  set_tests_properties(emu.qemu.cpu.${name} PROPERTIES LABELS emu TIMEOUT 120)
endforeach()
