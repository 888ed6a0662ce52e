# encoding: UTF-8
header h ( title = "t" )
netpeer p
