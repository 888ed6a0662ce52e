header h ( )
) netpeer p ( )
