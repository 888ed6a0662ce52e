header h ( )
/*