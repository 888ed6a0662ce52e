header h ( )
filter f1 (a = 1) filter f1 (b = 2)
