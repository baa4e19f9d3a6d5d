# Every target of ours compiles with warnings as errors.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)

if(KILU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# GCC 12 warns that ThreadSanitizer does not see atomic_thread_fence, which Boost.Asio uses.
if(KILU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
