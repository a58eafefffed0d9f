#include "src/app.h"

int main(int argc, char** argv) { return qel::app::run(argc, argv); }
