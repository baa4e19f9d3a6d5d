// Process entry of kilu-vazaz.
#include <cstdio>

int main() {
  std::puts("KILU Vazaz 0.2.12");
  return 0;
}
