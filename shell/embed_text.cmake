# Writes INPUT as a C++ raw string literal to OUTPUT.
file(READ ${INPUT} content)
file(WRITE ${OUTPUT} "R\"__dovra__(${content})__dovra__\"\n")
