#include "src/app.h"

int main() { return qel::app::run_headless(); }
