# Every target of ours compiles with warnings as errors.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)

# With the sanitizers and optimisation GCC 12 takes the frame of a Boost.Asio awaitable, allocated
# by its promise's operator new and freed by the matching operator delete, for a mismatched pair
# (-Wmismatched-new-delete, seen through every coroutine of runtime/runtime.h): a false report
# that would stop the whole-program build.
if(KILU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
endif()

# GCC 12 warns that ThreadSanitizer does not see atomic_thread_fence, which Boost.Asio uses.
if(KILU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
